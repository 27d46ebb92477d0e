import assert from "node:assert/strict";

// Page-side actions of the home window's checks: they run
// in the page, so a notice lying over a control does not swallow the action.

/**
 * A page script: sets the value of the input of arguments[0] (or the input inside it) to
 * arguments[1] as typing does (the value setter the page's components watch, then an input
 * event), focusing it first when arguments[2] is true; answers the value the input shows after.
 *
 * It types in a task of its own, as a keystroke comes. A script the driver runs is no task of
 * the page's: work the page had queued in microtasks is still waiting then, and runs as soon as
 * the input event's first listener returns. Where that work draws the input again (a dialog that
 * has just opened still does), React puts its old value back before it looks at the event, so
 * it never hears the change and the text is gone.
 */
const typeIntoScript = `return await new Promise((resolve, reject) => setTimeout(() => {
    try {
      let e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]);
      if (e.tagName !== "INPUT" && e.tagName !== "TEXTAREA") e = e.querySelector("input, textarea");
      if (arguments[2]) e.focus();
      const proto = e.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(e, arguments[1]);
      e.dispatchEvent(new Event("input", { bubbles: true }));
      resolve(e.value);
    } catch (x) { reject(x); }
  }, 0));`;

/**
 * Sets an input's value as typing does, so the page's own state hears it (`css` may name a
 * wrapper), focused first with `focus`, and checks that the page kept it: a value the page
 * drops is a failure.
 */
export async function fill(home, css, text, focus = false) {
  // Read at the end of the typing task, once React has handled the event: a change it never
  // heard shows its old value again by then.
  assert.equal(await home.app.run(typeIntoScript, [css, text, focus]), text, `the page dropped the value typed into ${css}`);
}

/** Clicks the element of `css` through the page. */
export const press = (home, css) =>
  home.app.run(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click(); return null;`, [css]);

/** Waits for a notice (Ant Design message) whose text matches (PagesApp.noticeShown). */
export const noticeShown = (home, pattern) => home.app.noticeShown(pattern, 20000);

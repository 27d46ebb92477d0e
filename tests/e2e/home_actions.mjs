import { eventually } from "./webdriver.mjs";

// Page-side actions of the remote-control and scheduled-task checks: they run
// in the page, so a notice lying over a control does not swallow the action.

// Sets the value of the input of `css` (or the input inside it) as typing does; with
// arguments[2], only where it does not hold the value already, and answers whether it did.
const setValue = `let e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]);
  if (e.tagName !== "INPUT" && e.tagName !== "TEXTAREA") e = e.querySelector("input, textarea");
  if (arguments[2] && e.value === arguments[1]) return true;
  const proto = e.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(e, arguments[1]);
  e.dispatchEvent(new Event("input", { bubbles: true })); return null;`;

/**
 * Sets an input's value as typing does, so the page's own state hears it (`css` may name a wrapper).
 * A field that has just appeared can still be drawn anew from what the page held before the
 * value arrived (seen with the task dialog's first field on a loaded machine): the value is
 * set again until two looks in a row find it there.
 */
export async function fill(home, css, text) {
  await home.app.run(setValue, [css, text, false]);
  let looks = 0;
  await eventually(async () => {
    looks = (await home.app.run(setValue, [css, text, true])) ? looks + 1 : 0;
    return looks >= 2 ? true : null;
  }, 10000, 150);
}

/** Clicks the element of `css` through the page. */
export const press = (home, css) =>
  home.app.run(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click(); return null;`, [css]);

/** Waits for a notice (Ant Design message) whose text matches (PagesApp.noticeShown). */
export const noticeShown = (home, pattern) => home.app.noticeShown(pattern, 20000);

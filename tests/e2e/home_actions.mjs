// Page-side actions of the remote-control and scheduled-task checks: they run
// in the page, so a notice lying over a control does not swallow the action.

/** Sets an input's value as typing does, so the page's own state hears it (`css` may name a wrapper). */
export const fill = (home, css, text) =>
  home.app.run(
    `let e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]);
     if (e.tagName !== "INPUT" && e.tagName !== "TEXTAREA") e = e.querySelector("input, textarea");
     const proto = e.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(e, arguments[1]);
     e.dispatchEvent(new Event("input", { bubbles: true })); return null;`,
    [css, text],
  );

/** Clicks the element of `css` through the page. */
export const press = (home, css) =>
  home.app.run(`const e = document.querySelector(arguments[0]); if (!e) throw new Error("no " + arguments[0]); e.click(); return null;`, [css]);

/** Waits for a notice (Ant Design message) whose text matches (PagesApp.noticeShown). */
export const noticeShown = (home, pattern) => home.app.noticeShown(pattern, 20000);

// The home chat as a user drives it, for the chat checks and the page
// benchmark: scripted answers of the fake agent service, a new task, a turn
// typed and sent, the answer card as shown.
import { eventually } from "./webdriver.mjs";

export const event = (value) => `data: ${JSON.stringify(value)}\n\n`;
export const textPiece = (msgId, text) => event({ object: "content", type: "text", delta: true, msg_id: msgId, text });
export const answerPieces = (texts) => [
  event({ object: "message", type: "message", id: "m1", status: "in_progress" }),
  ...texts.map((t) => textPiece("m1", t)),
  event({ object: "message", type: "message", id: "m1", status: "completed" }),
  "data: [DONE]\n\n",
];

export async function chatRequests(home) {
  return (await home.zoduz("/requests")).filter((r) => r.path === "/api/console/chat");
}

// Typing into the input as React sees it; the WebDriver key path into
// Ant Design inputs is not dependable yet.
export const typeMessage = (home, text) => home.fillInput("#agent-chat-input textarea", text);

export async function send(home, text) {
  await home.goto("/ai-chat");
  await typeMessage(home, text);
  await eventually(() =>
    home.app.run(
      `const area = document.querySelector("#agent-chat-input textarea");
       if (area.value !== args[0]) return false;
       area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true }));
       return true;`,
      [text],
    ),
  );
}

export const lastAnswer = (home) =>
  home.app.run(
    `const cards = document.querySelectorAll(".agent-chat .agent-answer");
     const card = cards[cards.length - 1];
     return card ? { status: card.dataset.status, text: card.textContent, html: card.innerHTML } : null;`,
  );

export async function answered(home, pattern, status = "completed") {
  return eventually(async () => {
    const a = await lastAnswer(home);
    return a && a.status === status && pattern.test(a.text) ? a : null;
  });
}

// The new task is selected a moment after the click; a turn sent before
// that would land in the chat being left. Wait for the shown chat to change.
export async function newTask(home) {
  await home.goto("/ai-chat");
  const before = await home.app.run(`return document.querySelector(".agent-chat")?.dataset.chat ?? null;`);
  await home.app.run(`document.querySelector("#nav-new-task").click(); return null;`);
  await eventually(() =>
    home.app.run(
      `const chat = document.querySelector(".agent-chat");
       return chat !== null && chat.dataset.chat !== args[0] && chat.querySelectorAll(".agent-answer").length === 0;`,
      [before],
    ),
  );
}

/** Cuts a text into pieces of `size` characters, as a model streams it. */
export const piecesOf = (text, size = 100) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));

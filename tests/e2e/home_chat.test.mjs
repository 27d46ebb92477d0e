// The agent chat of the home window against the fake agent service: the
// model check, the turn body, the streamed answer, cancel, chats from other
// channels, a finished scheduled job, delete, agent output kept inert, an
// answer read as one document, hostile and long answers, pictures, and the
// views fetched on demand.
//
//   node tests/e2e/home_chat.test.mjs <build dir>
import fs from "node:fs";
import path from "node:path";

import { hostileAnswer } from "../../bench/hostile_answers.mjs";
import { answered, answerPieces, chatRequests, event, newTask, piecesOf, send } from "./home_chat_actions.mjs";
import { eventually, runHomeChecks } from "./home_harness.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const artifacts = process.env.KESTRO_E2E_ARTIFACTS;
/** A screenshot to look at, kept with the run's artifacts. */
async function keepScreenshot(home, name) {
  if (!artifacts) return;
  fs.mkdirSync(artifacts, { recursive: true });
  await home.app.screenshot(path.join(artifacts, `home-chat-${name}.png`));
}
/** Until the last answer card holds an element of `css` (drawn from the worker's tree). */
const lastCardHas = (home, css) =>
  eventually(() => home.app.run(`return Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1)?.querySelector(arguments[0]) != null;`, [css]));

const checks = [
  {
    name: "the views other than the chat are fetched when their route is first shown",
    fn: async (home) => {
      // What the window loads before its first paint: the page's head.
      const head = await home.app.run(`return (await (await fetch(location.pathname)).text()).match(/<head>[\\s\\S]*<\\/head>/)[0];`);
      const views = [
        ["/remote-control", "#remote-control-view", "RemoteControlView"],
        ["/skills", "#skills-view", "SkillsView"],
        ["/permissions", "#permissions-view", "PermissionsView"],
        ["/scheduled-tasks", "#scheduled-tasks-view", "ScheduledTasksView"],
        ["/settings", "#settings-view", "SettingsView"],
      ];
      for (const [route, view, chunk] of views) {
        if (head.includes(chunk)) throw new Error(`the page loads ${chunk} before its first paint: ${head}`);
        await home.goto(route);
        await home.app.waitForElement(view);
      }
      // The model picker is fetched when it is opened.
      if (head.includes("ModelPicker")) throw new Error(`the page loads the model picker at once: ${head}`);
      await home.goto("/ai-chat");
    },
  },
  {
    name: "the welcome view offers the cloud's suggestions, their emoji drawn in colour",
    fn: async (home) => {
      await newTask(home);
      await home.app.waitForText("#agent-chat-prompts", /整理桌面文件/);
      // The text fonts carry outline emoji of their own, which would win.
      const fonts = await home.app.run(
        `return Array.from(document.querySelectorAll("#agent-chat-prompts .kx-emoji")).map((e) => [e.textContent, getComputedStyle(e).fontFamily]);`,
      );
      if (fonts.length !== 3 || !fonts.every(([, font]) => /^"?Noto Color Emoji/.test(font)))
        throw new Error(`suggestion emoji drawn with ${JSON.stringify(fonts)}`);
      await keepScreenshot(home, "welcome");
    },
  },
  {
    name: "without an active model a turn opens the model dialog and sends nothing",
    fn: async (home) => {
      // The page start makes the built-in model active first; take it away after that.
      await eventually(async () => (await home.zoduz("/requests")).some((r) => r.method === "PUT" && r.path === "/api/models/active"), 60000);
      await home.zoduz("/settings", { active_llm: { provider_id: "", model: "" } });
      await home.zoduz("/reset", {});
      await newTask(home);
      await send(home, "没有模型时");
      await eventually(async () => (await home.dialogs()).some((t) => t.includes("模型未配置") && t.includes("请先在设置中选择一个可用模型")));
      await home.clickText("稍后处理", ".ant-modal-root");
      if ((await chatRequests(home)).length !== 0) throw new Error("a turn reached the agent service");
      await home.zoduz("/settings", { active_llm: { provider_id: "kestro", model: "kestro" } });
    },
  },
  {
    name: "an answer streams in piece by piece, only the last input is sent, and the chat list refreshes",
    fn: async (home) => {
      await newTask(home);
      await send(home, "第一个问题");
      await answered(home, /正在处理：第一个问题/);
      await home.zoduz("/chat-script", { pieces: answerPieces(["先到的一段", "，后到的一段"]), pause_ms: 1500 });
      await send(home, "第二个问题");
      const early = await answered(home, /先到的一段/, "in_progress");
      if (/后到的一段/.test(early.text)) throw new Error("the whole answer came at once");
      await answered(home, /先到的一段，后到的一段/);
      const sent = await chatRequests(home);
      const body = JSON.parse(sent[sent.length - 1].body);
      if (body.input.length !== 1 || body.input[0].content[0].text !== "第二个问题")
        throw new Error(`sent ${JSON.stringify(body.input)}`);
      if (!body.stream || !body.session_id.startsWith("console:user:default:") || body.user_id !== "default" || body.channel !== "console")
        throw new Error(`body fields ${JSON.stringify(body)}`);
      // The service named the new chat after its first question.
      await home.app.waitForText("#chat-list", /第一个问题/);
    },
  },
  {
    name: "cancel stops the stream and tells the service",
    fn: async (home) => {
      await newTask(home);
      await home.zoduz("/chat-script", { pieces: answerPieces(["开始", "永远到不了"]), pause_ms: 8000 });
      await send(home, "一个长任务");
      await answered(home, /开始/, "in_progress");
      // The stop button's spinner turns in steps of its own: an SVG animation
      // would draw the window at full frame rate for the whole answer.
      const spinner = await home.app.run(
        `const area = document.querySelector("#agent-chat-input");
         return { icon: area.querySelectorAll("button .agent-stop-icon").length, animations: area.querySelectorAll("animate, animateTransform, animateMotion").length };`,
      );
      if (spinner.icon !== 1 || spinner.animations !== 0) throw new Error(`stop button ${JSON.stringify(spinner)}`);
      await keepScreenshot(home, "stop-button");
      await home.app.run(
        `const b = document.querySelector("#agent-chat-input .ant-sender-actions-btn-loading-button, #agent-chat-input button[class*=loading]");
         if (!b) throw new Error("no stop button"); b.click(); return null;`,
      );
      await answered(home, /已停止/, "canceled");
      const stops = (await home.zoduz("/requests")).filter((r) => r.path === "/api/console/chat/stop");
      if (stops.length !== 1 || !JSON.parse(stops[0].body).session_id.startsWith("console:user:default:"))
        throw new Error(`stop requests ${JSON.stringify(stops)}`);
      await eventually(async () => (await chatRequests(home)).at(-1).client_gone === true);
    },
  },
  {
    name: "an external chat the service lists only on a later attempt is selected",
    fn: async (home) => {
      await home.zoduz("/settings", {
        reveal_chat: {
          id: "ext-1",
          name: "微信里的对话",
          session_id: "we_chat:user:wx1",
          user_id: "wx1",
          channel: "we_chat",
          created_at: "2026-12-15T08:00:00",
          updated_at: "2026-12-15T08:05:00",
          messages: [
            { role: "user", content: [{ type: "text", text: "微信发来的问题" }] },
            { role: "assistant", type: "message", content: [{ type: "text", text: "给微信的回答" }] },
          ],
        },
        reveal_after: 3,
      });
      await home.goto("/skills");
      await home.app.run(
        `window.dispatchEvent(new CustomEvent("zoduz-external-session-updated", { detail: { sessionId: "we_chat:user:wx1", userId: "wx1", channel: "we_chat" } })); return null;`,
      );
      await home.app.waitForElement(`#home-content[data-path="/ai-chat"] .agent-chat[data-chat="ext-1"]`);
      await home.app.waitForText(".agent-chat", /给微信的回答/);
    },
  },
  {
    name: "a finished scheduled job reloads the shown chat",
    fn: async (home) => {
      // The page opens the conversation stream 15 s after its start.
      await eventually(async () => (await home.zoduz("/requests")).some((r) => r.path === "/api/conversations/stream"), 60000);
      const state = await home.zoduz("/state");
      const chats = state.chats.map((c) =>
        c.id === "ext-1"
          ? { ...c, messages: [...c.messages, { role: "assistant", type: "message", content: [{ type: "text", text: "定时任务的结果" }] }] }
          : c,
      );
      await home.zoduz("/settings", { chats });
      await home.zoduz("/conversation", {
        pieces: [event({ channel: "console", meta: { event_type: "cron_job_completed", job_name: "日报" } })],
      });
      await home.app.waitForText(".agent-chat", /定时任务的结果/);
      const uploads = (await home.standins.control("GET", "/state")).history ?? [];
      if (uploads.length !== 0) throw new Error(`a finished job was uploaded: ${JSON.stringify(uploads)}`);
    },
  },
  {
    name: "a delete the service refuses still removes the chat",
    fn: async (home) => {
      await home.app.waitForElement(`#chat-list [data-chat="ext-1"]`);
      await home.zoduz("/script", { method: "DELETE", path: "/api/chats/ext-1", status: 500, body: { detail: "boom" }, times: 1 });
      await home.app.run(`document.querySelector('#chat-list [data-chat="ext-1"] .chat-list-more').click(); return null;`);
      await eventually(() =>
        home.app.run(
          `const item = Array.from(document.querySelectorAll(".ant-dropdown-menu-item")).find((e) => e.offsetParent !== null && e.textContent.includes("删除"));
           if (!item) return false; item.click(); return true;`,
        ),
      );
      await eventually(async () => (await home.dialogs()).some((t) => t.includes("确认删除") && t.includes('确定要删除会话"微信里的对话"吗？此操作不可恢复。')));
      await home.clickText("删除", ".ant-modal-root");
      await eventually(() => home.app.run(`return document.querySelector('#chat-list [data-chat="ext-1"]') === null;`));
      const deletes = (await home.zoduz("/requests")).filter((r) => r.method === "DELETE" && r.path === "/api/chats/ext-1");
      if (deletes.length !== 1) throw new Error(`DELETE requests: ${deletes.length}`);
    },
  },
  {
    name: "markup in an answer stays inert while Markdown renders",
    fn: async (home) => {
      await newTask(home);
      const reply = [
        "<img src=x onerror=\"window.__pwned='img'\">",
        "[点我](javascript:window.__pwned='link') [网站](https://example.com/a)",
        "![图](javascript:window.__pwned='src')",
        "| a | b |\n|---|---|\n| 1 | 2 |",
        "```js\nconst x = 1;\n```",
      ].join("\n\n");
      await home.zoduz("/chat-script", { pieces: answerPieces([reply]), pause_ms: 10 });
      await send(home, "请给我看看标记");
      const a = await answered(home, /点我/);
      // The answer is drawn as text until the worker's tree for it arrives.
      await lastCardHas(home, "table td");
      const found = await home.app.run(
        `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
         return {
           pwned: window.__pwned ?? null,
           handlers: Array.from(card.querySelectorAll("*")).some((e) => Array.from(e.attributes).some((x) => x.name.startsWith("on"))),
           scripts: Array.from(card.querySelectorAll("a[href], img[src]")).map((e) => e.getAttribute("href") ?? e.getAttribute("src")),
           table: card.querySelector("table td") !== null,
           code: card.querySelector("pre code.hljs, pre code [class^=hljs-]") !== null,
         };`,
      );
      if (found.pwned !== null || found.handlers) throw new Error(`markup ran: ${JSON.stringify(found)}`);
      if (found.scripts.some((u) => /^javascript:/i.test(u)) || !found.scripts.includes("https://example.com/a"))
        throw new Error(`addresses: ${JSON.stringify(found.scripts)} in ${a.html}`);
      if (!found.table) throw new Error(`Markdown not rendered: ${a.html}`);
      await home.app.waitForElement(".agent-chat pre code.hljs.language-js [class^=hljs-]");
      await keepScreenshot(home, "rendered-answer");
    },
  },
  {
    name: "an answer reads as its author wrote it: words in angle brackets, a reference and notes defined parts later",
    fn: async (home) => {
      await newTask(home);
      // Enough between them that the definitions are in another part of the answer.
      const middle = Array.from({ length: 120 }, (_, i) => `第 ${i} 段：回答中间的一段文字，让后面的定义落在另一部分。`).join("\n\n");
      const reply = [
        "Use List<String> here, or <b>bold</b>. See [the manual][m] and the note[^1].",
        middle,
        "As the manual says again[^src], and the first note[^1].",
        "[^1]: Source: the manual.",
        "[m]: https://example.com/manual",
        "[^src]: 第二个脚注，见 [the manual][m]。",
      ].join("\n\n");
      await home.zoduz("/chat-script", { pieces: answerPieces(piecesOf(reply)), pause_ms: 2 });
      await send(home, "请写一个带脚注的回答");
      await answered(home, /第二个脚注/);
      const found = await eventually(() =>
        home.app.run(
          `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
           const notes = Array.from(card.querySelectorAll("section.footnotes li")).map((li) => li.textContent.trim());
           return card.querySelectorAll("[data-pending], .agent-plain").length === 0 && notes.length === 2 && {
             text: card.textContent,
             links: Array.from(card.querySelectorAll("a[href]")).map((a) => [a.textContent, a.getAttribute("href")]),
             calls: Array.from(card.querySelectorAll(".agent-block sup")).map((s) => s.textContent),
             notes,
             elements: card.querySelectorAll(".agent-block b, .agent-block div div").length,
             atEnd: card.querySelector(".agent-markdown").lastElementChild.matches("section.footnotes"),
           };`,
        ),
      );
      const once = (t) => found.text.split(t).length === 2;
      const manual = ["the manual", "https://example.com/manual"];
      if (
        !once("Use List<String> here, or <b>bold</b>.") ||
        /\[\^|\]:/.test(found.text) ||
        found.elements !== 0 ||
        found.links.filter(([t, h]) => t === manual[0] && h === manual[1]).length !== 2 ||
        found.calls.join() !== "1,2,1" ||
        found.notes.join("|") !== "Source: the manual.|第二个脚注，见 the manual。" ||
        !found.atEnd
      )
        throw new Error(`answer shown as ${JSON.stringify({ ...found, text: found.text.slice(0, 300) })}`);
      await keepScreenshot(home, "document-answer");
      await home.app.run(`Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1).querySelector("section.footnotes").scrollIntoView(); return null;`);
      await keepScreenshot(home, "document-answer-notes");
    },
  },
  {
    name: "an answer nested too deep shows as its text, and the window goes on",
    fn: async (home) => {
      await newTask(home);
      const deep = ">".repeat(10_000);
      await home.zoduz("/chat-script", { pieces: answerPieces(["开头的话\n\n", deep, "\n\n**结尾**"]), pause_ms: 10 });
      await send(home, "给我一个很深的回答");
      await answered(home, /结尾/);
      const found = await eventually(() =>
        home.app.run(
          `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
           const bold = card.querySelector("strong")?.textContent ?? null;
           return bold && { nav: document.querySelector("#home-nav") !== null, plain: Array.from(card.querySelectorAll(".agent-plain")).map((e) => e.textContent.length),
                            bold, quotes: card.querySelectorAll("blockquote").length };`,
        ),
      );
      if (!found.nav || found.plain[0] !== deep.length || found.bold !== "结尾" || found.quotes !== 0)
        throw new Error(`deep answer shown as ${JSON.stringify(found)}`);
      await keepScreenshot(home, "deep-answer");
      // The chat goes on.
      await send(home, "还在吗");
      await answered(home, /正在处理：还在吗/);
    },
  },
  {
    name: "a hostile answer leaves the window answering the next click, and the worker draws what it can",
    fn: async (home) => {
      await newTask(home);
      const reply = [
        "开头的话",
        "| 名称 | 值 |\n|---|---|\n| 一 | 1 |",
        "```js\nconst answer = 42;\n```",
        // Rows padded to the header's width: millions of cells if parsed on the page.
        hostileAnswer("table rows without bars", 16 * 1024),
        hostileAnswer("tiny blocks", 16 * 1024),
        hostileAnswer("unmatched closing brackets", 8 * 1024),
        "**结尾**",
      ].join("\n\n");
      await home.zoduz("/chat-script", { pieces: answerPieces(piecesOf(reply, 2000)), pause_ms: 10 });
      await send(home, "给我一个难画的回答");
      await answered(home, /结尾/);
      // While the worker is still on it, the navigation answers a click.
      await home.app.click("#nav-skills");
      await home.app.waitForElement('#home-content[data-path="/skills"] #skills-view');
      await home.goto("/ai-chat");
      const found = await eventually(() =>
        home.app.run(
          `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
           const coloured = card.querySelector("pre code.hljs.language-js [class^=hljs-]") !== null;
           return coloured && card.querySelector("[data-pending]") === null && {
             cell: card.querySelector("table td")?.textContent ?? null,
             tables: card.querySelectorAll("table").length,
             plain: Array.from(card.querySelectorAll(".agent-plain")).map((e) => e.textContent.slice(0, 10)),
             end: Array.from(card.querySelectorAll(".agent-plain")).at(-1)?.textContent.endsWith("**结尾**") ?? false,
           };`,
        ),
        60000,
      );
      // The page has no Markdown parser of its own: the table and the colours came from the worker's trees.
      // Past its first fifteen hundred blocks the answer is plain text, to its end.
      if (found.cell !== "一" || found.tables !== 1 || !found.plain.some((t) => t.startsWith("|h0|h1")) || !found.end)
        throw new Error(`hostile answer shown as ${JSON.stringify(found)}`);
      await keepScreenshot(home, "hostile-answer");
    },
  },
  {
    name: "an answer of thousands of nested boxes arriving whole is drawn to its end, every word once, and scrolls to its start",
    fn: async (home) => {
      await newTask(home);
      const deep = hostileAnswer("deep nesting", 16 * 1024);
      const reply = `${deep}\n\n**结尾**`;
      await home.zoduz("/chat-script", { pieces: answerPieces([reply]), pause_ms: 10 });
      await send(home, "给我一个层层嵌套的回答");
      await answered(home, /结尾/);
      // Each part is a whole tree or its text (a part the worker ran out of
      // time on): the words read as written, none missing, none twice.
      const found = await eventually(
        () =>
          home.app.run(
            `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
             return card.querySelector("[data-pending]") === null && card.querySelector("strong") !== null && {
               words: card.querySelector(".agent-markdown").textContent.replace(/[>\\s*]/g, ""),
               trees: card.querySelectorAll(".agent-block blockquote").length,
             };`,
          ),
        60000,
      );
      const words = deep.replace(/[>\s]/g, "");
      if (found.words !== `${words}结尾`) throw new Error(`nested answer read as ${found.words.slice(0, 80)}… (${found.words.length} of ${words.length + 2})`);
      // The view stands at the answer's end; a reader scrolls up to its start.
      const scrolled = await home.app.run(
        `const box = document.querySelector("#agent-chat-messages");
         const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
         card.querySelector(".agent-block").scrollIntoView();
         await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
         const top = card.querySelector(".agent-block").getBoundingClientRect().top - box.getBoundingClientRect().top;
         return { tall: box.scrollHeight > box.clientHeight * 2, top: Math.round(top), height: box.clientHeight };`,
      );
      if (!scrolled.tall || scrolled.top < -1 || scrolled.top > scrolled.height) throw new Error(`nested answer scrolled as ${JSON.stringify(scrolled)}`);
      await keepScreenshot(home, "nested-answer");
      // The chat goes on below it.
      await send(home, "还在吗");
      await answered(home, /正在处理：还在吗/);
    },
  },
  {
    name: "a remote picture is fetched only when the user asks; a data picture shows at once",
    fn: async (home) => {
      await newTask(home);
      const pixel = "http://127.0.0.1:18925/api/pixel.gif?data=secret-of-the-chat";
      const dot = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
      await home.zoduz("/chat-script", { pieces: answerPieces([`这是图表：\n\n![统计图](${pixel})\n\n小图标 ![点](${dot})`]), pause_ms: 10 });
      await send(home, "给我看一张图");
      await answered(home, /小图标/);
      await lastCardHas(home, ".agent-image-placeholder");
      const fetched = async () => (await home.zoduz("/requests")).filter((r) => r.path === "/api/pixel.gif").length;
      const before = await home.app.run(
        `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
         return { imgs: Array.from(card.querySelectorAll("img")).map((i) => i.getAttribute("src").slice(0, 15)),
                  placeholder: card.querySelector(".agent-image-placeholder")?.textContent ?? null };`,
      );
      if (JSON.stringify(before.imgs) !== JSON.stringify([dot.slice(0, 15)]) || !before.placeholder?.includes(pixel))
        throw new Error(`pictures before the click: ${JSON.stringify(before)}`);
      await keepScreenshot(home, "image-placeholder");
      if ((await fetched()) !== 0) throw new Error("the remote picture was fetched on display");
      await home.app.run(`Array.from(document.querySelectorAll(".agent-chat .agent-image-placeholder")).at(-1).click(); return null;`);
      await eventually(async () => (await fetched()) === 1);
      await home.app.waitForElement(`.agent-chat .agent-answer img[src="${pixel}"]`);
    },
  },
  {
    name: "a long answer streams in pieces; unnamed code stays plain, named code is coloured",
    fn: async (home) => {
      await newTask(home);
      const prose = Array.from({ length: 300 }, (_, i) => `第 ${i} 段：这是一个很长的回答中的一段文字，带有 **强调** 和 \`代码\`。`).join("\n\n");
      const unnamed = "```\n" + Array.from({ length: 400 }, (_, i) => `line ${i}: if (a[${i}] > b) { return c * d; }`).join("\n") + "\n```";
      const named = "```python\ndef greet(name):\n    return f'hello {name}'\n```";
      const reply = `${prose}\n\n${unnamed}\n\n${named}\n\n回答结束。`;
      await home.zoduz("/chat-script", { pieces: answerPieces(piecesOf(reply)), pause_ms: 2 });
      await send(home, "写一个很长的回答");
      await answered(home, /回答结束。/);
      await home.app.waitForElement(".agent-chat pre code.hljs.language-python [class^=hljs-]");
      // Every part of the answer drawn from the worker's trees.
      const found = await eventually(() =>
        home.app.run(
          `const card = Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1);
           const codes = Array.from(card.querySelectorAll("pre code"));
           const plain = card.querySelectorAll(".agent-plain").length;
           // A tree larger than a frame is drawn over several: none is left half drawn.
           return plain === 0 && card.querySelector("[data-pending]") === null && { paragraphs: card.querySelectorAll("p strong").length, codes: codes.map((c) => ({ cls: c.className, spans: c.querySelectorAll("span").length, lines: c.textContent.split("\\n").length })), plain };`,
        ),
      );
      if (found.paragraphs !== 300 || found.plain !== 0 || found.codes.length !== 2 || found.codes[0].cls !== "" || found.codes[0].spans !== 0 || found.codes[0].lines < 400)
        throw new Error(`long answer shown as ${JSON.stringify(found)}`);
      // The last paragraphs and the start of the code, as a reader scrolls to them.
      await home.app.run(`Array.from(document.querySelectorAll(".agent-chat .agent-answer")).at(-1).querySelectorAll("p")[294].scrollIntoView(); return null;`);
      await new Promise((r) => setTimeout(r, 1000));
      await keepScreenshot(home, "long-answer");
    },
  },
  {
    // Last: it loads the page again.
    name: "a damaged copy of the chat list in the browser's storage still opens the window, its chats listed",
    fn: async (home) => {
      await home.app.run(
        `localStorage.setItem("agent-scope-runtime-webui-sessions", JSON.stringify([{ id: "1765000000000", name: "旧的任务" }, { id: "svc-old", name: 7, meta: "x" }, { name: "无编号" }]));
         setTimeout(() => location.reload(), 0); return null;`,
      );
      await home.window();
      await home.app.waitForElement("#agent-chat-input textarea");
      await home.app.waitForText("#chat-list", /旧的任务/);
    },
  },
];

await runHomeChecks(build, checks, "home-chat");

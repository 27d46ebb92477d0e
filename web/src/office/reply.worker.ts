// The office page's Markdown renderer, off the page's thread: a reply it is
// slow on costs this worker its deadline, never the page a frame.
import { Marked } from "marked";

import { serveJobs } from "../services/workerJobs";
import { createMarkdownToHtml } from "./markdown";

serveJobs(self as unknown as Parameters<typeof serveJobs>[0], createMarkdownToHtml(Marked));

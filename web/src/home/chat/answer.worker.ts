// The answer worker: one per page, it turns parts of the agent's answers
// into trees, and finds the definitions they hold, so that no answer can
// hold up the page's own thread.
import { serveJobs } from "../../services/workerJobs";
import { answerWorkerJob } from "./answerTree";

serveJobs(self as unknown as Parameters<typeof serveJobs>[0], answerWorkerJob);

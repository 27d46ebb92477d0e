// The start view: the agent service start-up as it goes, then the hand-over.
import { Alert, Button, Progress } from "antd";
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { invoke, listen, os } from "../shell";
import { cloudClient } from "../services/cloudClient";
import { pageStore } from "../services/pageStore";
import {
  FAILURE_REASON,
  FAILURE_TITLE,
  initialStart,
  noticesBesideFailure,
  PHASES,
  stepStart,
  type StartInput,
  type StartState,
} from "./rules";
import { handOverAfterStartup, startCalls } from "./handover";

interface StartupReport {
  progress?: { stage?: string; progress?: number } | null;
  failure?: string | null;
  notices?: unknown;
}

/** The start-up's notices, kept under the progress (and on a failed card) rather than passing by as a log line. */
function Notices({ list }: { list: string[] }) {
  if (list.length === 0) return null;
  return (
    <div className="kx-notices" id="start-notices">
      {list.map((notice) => (
        <Alert key={notice} className="kx-notice" type="warning" showIcon title={notice} />
      ))}
    </div>
  );
}

export function StartView() {
  const navigate = useNavigate();
  const [state, setState] = useState<StartState>(initialStart);
  const current = useRef<StartState>(initialStart);
  const handOverStarted = useRef(false);

  // One input at a time: the new state is shown, its store writes and the
  // hand-over start here, not awaited.
  const feed = useRef((input: StartInput) => {
    const r = stepStart(current.current, input);
    current.current = r.state;
    setState(r.state);
    if (r.effects.readReport) readNotices();
    if (r.effects.serviceStatus) void pageStore.set("service_status", r.effects.serviceStatus).catch(() => undefined);
    if (r.effects.handOver && !handOverStarted.current) {
      handOverStarted.current = true;
      void pageStore.set("isLoginCheck", false).catch(() => undefined);
      void handOverAfterStartup().then(
        (done) => {
          if (!done) navigate("/login", { replace: true });
        },
        () => navigate("/login", { replace: true }),
      );
    }
  });
  const effects = feed;
  // The report is the record of which warnings are notices.
  const readNotices = () =>
    void invoke<StartupReport>("get_zoduz_startup_state")
      .then((report) => effects.current({ kind: "notices", list: report?.notices }))
      .catch(() => undefined);

  useEffect(() => {
    let alive = true;
    const stops = [
      listen<{ progress: number }>("zoduz-progress", (e) => effects.current({ kind: "progress", progress: e.payload?.progress })),
      listen<{ level: string; message: string }>("zoduz-log", (e) =>
        effects.current({ kind: "log", level: String(e.payload?.level ?? ""), message: String(e.payload?.message ?? "") }),
      ),
    ];
    // What happened before this view listened: the last progress and a failure.
    void Promise.all(stops)
      .then(() => invoke<StartupReport>("get_zoduz_startup_state"))
      .then((report) => {
        if (!alive || !report) return;
        if (typeof report.progress?.progress === "number") effects.current({ kind: "progress", progress: report.progress.progress });
        effects.current({ kind: "notices", list: report.notices });
        if (report.failure) effects.current({ kind: "failure", text: report.failure });
      })
      .catch(() => undefined);
    void startCalls
      .early(async () => {
        const [deviceId, platform] = await Promise.all([invoke<string>("get_device_id"), os.platform()]);
        await cloudClient.deviceLogRecord({ body: { deviceId, platform } });
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      for (const stop of stops) void stop.then((f) => f()).catch(() => undefined);
    };
  }, []);

  const retry = async () => {
    await pageStore.delete("service_status").catch(() => undefined);
    await invoke("app_restart");
  };

  if (state.failure !== null) {
    return (
      <div className="kx-card kx-start" id="start-view" data-state="failed">
        <div className="kx-mark kx-mark-failed" aria-hidden>!</div>
        <h1 className="kx-title" id="start-title">{FAILURE_TITLE}</h1>
        <p className="kx-subtitle" id="start-reason">{FAILURE_REASON}</p>
        {state.failure && <p className="kx-detail" id="start-failure">{state.failure}</p>}
        <Notices list={noticesBesideFailure(state)} />
        <Button type="primary" size="large" id="start-retry" onClick={() => void retry()}>
          重新尝试
        </Button>
      </div>
    );
  }
  const phase = PHASES[state.phase];
  return (
    <div className="kx-card kx-start" id="start-view" data-state={state.phase} data-progress={state.progress}>
      <div className="kx-mark" aria-hidden>K</div>
      <h1 className="kx-title" id="start-title">{phase.title}</h1>
      <p className="kx-subtitle" id="start-subtitle">{phase.subtitle}</p>
      <p className="kx-logline" id="start-log" title={state.logLine}>{state.logLine}</p>
      <Progress percent={Math.round(state.progress)} status="active" className="kx-progress" strokeColor={{ from: "#7b86ff", to: "#4f5bd5" }} />
      <Notices list={state.notices} />
      <p className="kx-tip" id="start-tip">
        {phase.tip}，请勿关闭窗口
      </p>
    </div>
  );
}

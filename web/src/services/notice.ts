// Notices the shared services show (the forced log-out, the skill hooks).
// Views may install their own presenter; the default one is Ant Design's.
export type NoticeKind = "success" | "error" | "warning" | "info";
export type NoticePresenter = (kind: NoticeKind, text: string) => void;

const antdPresenter: NoticePresenter = (kind, text) => {
  void import("antd").then(({ message }) => void message[kind](text));
};

let presenter: NoticePresenter = antdPresenter;

export function setNoticePresenter(p: NoticePresenter | null): void {
  presenter = p ?? antdPresenter;
}

export function notice(kind: NoticeKind, text: string): void {
  try {
    presenter(kind, text);
  } catch {
    // A notice that cannot be shown must not break the caller.
  }
}

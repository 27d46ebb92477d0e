// "检测到新版本": the found update, and its download once the user agrees.
// While the download runs the dialog cannot be closed.
import { Button, Modal, Progress } from "antd";

import { noteLines, progressView, type UpdateRecord } from "./updateRules";

export function UpdateDialog({
  record,
  open,
  updating,
  progress,
  onClose,
  onUpdate,
}: {
  record: UpdateRecord | undefined;
  open: boolean;
  updating: boolean;
  progress: unknown;
  onClose: () => void;
  onUpdate: () => void;
}) {
  const view = progressView(progress);
  return (
    <Modal
      open={open}
      title={`检测到新版本${record?.version ?? ""}`}
      width={440}
      closable={!updating}
      maskClosable={!updating}
      keyboard={!updating}
      onCancel={() => !updating && onClose()}
      rootClassName="home-update-dialog"
      footer={
        updating
          ? null
          : [
              <Button key="later" id="update-later" onClick={onClose}>
                暂不更新
              </Button>,
              <Button key="now" id="update-now" type="primary" onClick={onUpdate}>
                立即更新
              </Button>,
            ]
      }
    >
      <div className="home-update-notes">
        {noteLines(record).map((line, i) => (
          <div key={i}>{line}</div>
        ))}
      </div>
      {updating && (
        <div className="home-update-progress" id="update-progress" data-percent={view.percent}>
          <Progress percent={view.percent} status={view.percent >= 100 ? "success" : "active"} />
          <div className="home-update-progress-text">{view.text}</div>
        </div>
      )}
    </Modal>
  );
}

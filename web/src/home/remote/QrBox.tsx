// A QR code box: an image address shown as an image, any other text drawn as
// a code, with the status of the flow over it.
import { LoadingOutlined, CheckCircleFilled } from "@ant-design/icons";
import { Button } from "antd";
import { QRCodeSVG } from "qrcode.react";

import { qrShownAs, type QrStatus } from "./remoteRules";

const SIZE = 188;

export function QrCode({ text }: { text: string }) {
  if (qrShownAs(text) === "image") return <img className="qr-image" src={text} width={SIZE} height={SIZE} alt="二维码" />;
  return <QRCodeSVG className="qr-drawn" value={text} size={SIZE} marginSize={1} />;
}

/** `errorAsExpired`: the bot flow shows a failure as an expired code, which a refresh mends. */
export function QrBox({
  status,
  code,
  onRefresh,
  errorAsExpired = false,
}: {
  status: QrStatus;
  code: string;
  onRefresh: () => void;
  errorAsExpired?: boolean;
}) {
  const shown: QrStatus = errorAsExpired && status === "error" ? "expired" : status;
  return (
    <div className="qr-box" data-status={shown}>
      <div className="qr-frame">
        {code && shown !== "loading" && shown !== "error" ? <QrCode text={code} /> : <div className="qr-blank" />}
        {shown === "loading" && (
          <div className="qr-cover">
            <LoadingOutlined />
            <span>二维码加载中</span>
          </div>
        )}
        {shown === "expired" && (
          <div className="qr-cover">
            <span>二维码已过期</span>
            <Button size="small" type="primary" className="qr-refresh" onClick={onRefresh}>
              刷新二维码
            </Button>
          </div>
        )}
        {shown === "scanned" && (
          <div className="qr-cover">
            <CheckCircleFilled className="qr-done" />
            <span>已扫码</span>
          </div>
        )}
        {shown === "error" && (
          <div className="qr-cover">
            <span>二维码加载失败</span>
            <Button size="small" className="qr-retry" onClick={onRefresh}>
              点击重试
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}

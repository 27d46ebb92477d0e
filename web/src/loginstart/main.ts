import { startServicePage } from "../servicePage";
import { hasShell, os } from "../shell";
import { cloudClient } from "../services/cloudClient";
import { deviceId } from "../services/deviceFacts";

const root = startServicePage("loginstart");

// Each start of the login window records the device with the cloud.
const status = document.createElement("p");
status.id = "device-record";
root.append(status);
if (hasShell()) {
  (async () => {
    const [id, platform] = await Promise.all([deviceId(), os.platform()]);
    const { data } = await cloudClient.deviceLogRecord({ body: { deviceId: id, platform } });
    status.textContent = data?.success ? "device recorded" : `device not recorded: ${data?.errMessage ?? ""}`;
  })().catch((e: unknown) => {
    status.textContent = `device not recorded: ${e instanceof Error ? e.message : JSON.stringify(e)}`;
  });
}

// Background page of the hidden window `main`: never shown and rendering
// nothing, it keeps the push bridge and answers the login window's hand-over
// events.
import { hasShell } from "../shell";
import { installCloudInterceptors } from "../services/cloudClient";
import { openPageStore } from "../services/pageStore";
import { startBackground } from "./background";

if (hasShell()) {
  installCloudInterceptors();
  void openPageStore().catch(() => undefined);
  startBackground();
}

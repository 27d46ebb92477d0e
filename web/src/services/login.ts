// Ending the login: the keys go, the file is on disk, then the restart.
import { emitTo, invoke } from "../shell";
import { pageStore } from "./pageStore";

const LOGIN_KEYS = ["userInfo", "token", "isLoginCheck", "userId"] as const;

/**
 * Deletes the login keys in this order and writes the file before it
 * resolves, so a restart that follows cannot bring them back.
 */
export async function clearLogin(): Promise<void> {
  for (const key of LOGIN_KEYS) await pageStore.delete(key);
  await pageStore.save();
}

/** Ends the login for good: clears it, tells `main`, restarts the application. */
export async function forceLogout(): Promise<void> {
  await clearLogin();
  await emitTo("main", "logout").catch(() => undefined);
  await invoke("app_restart");
}

// The two hand-overs to the home window: after the start-up found a
// profile, and after a login. `open_home_page` is always the last step.
import { emitTo, invoke } from "../shell";
import { syncAgentDefaultModel } from "../services/zoduzModels";
import { pageStore } from "../services/pageStore";
import { pageSettings } from "../services/settings";
import { fetchUserInfo, storeModelUser, type Profile } from "../stores/useUserStore";
import { createStartCalls } from "./startCalls";

/** This page load's calls up to the profile check at the end of the start-up. */
export const startCalls = createStartCalls({ setLoginCheck: (value) => pageStore.set("isLoginCheck", value) });

/** Records the built-in model provider under "kestro" in `local_models`, keeping every other one. */
export async function writeBuiltinProvider(userId: string | undefined): Promise<void> {
  const stored = await pageStore.get<unknown>("local_models");
  const map: Record<string, unknown> =
    typeof stored === "object" && stored !== null && !Array.isArray(stored) ? { ...(stored as Record<string, unknown>) } : {};
  const record: Record<string, unknown> = { api: "openai-completions" };
  if (userId !== undefined) record.apiKey = userId;
  record.baseUrl = pageSettings().chatApiBase;
  record.is_switch = true;
  record.models = [{ id: "kestro", name: "kestro" }];
  map.kestro = record;
  await pageStore.set("local_models", map);
}

const background = (p: Promise<unknown>) => void p.catch(() => undefined);

/** At the end of the start-up; false when no profile could be read (the login view follows). */
export async function handOverAfterStartup(): Promise<boolean> {
  const profile: Profile | undefined = await startCalls.profileCheck(fetchUserInfo);
  if (!profile) return false;
  await writeBuiltinProvider(profile.userId);
  for (const event of ["zoduz_connect_success", "dezavavi_connect_success"])
    for (const label of ["main", "home_panel"]) await emitTo(label, event, true).catch(() => undefined);
  background(syncAgentDefaultModel(storeModelUser));
  background(invoke("new_models_manager"));
  background(invoke("build_tray_icon"));
  await invoke("open_home_page");
  return true;
}

export async function handOverAfterLogin(): Promise<void> {
  const profile = await fetchUserInfo();
  await writeBuiltinProvider(profile?.userId);
  background(invoke("new_models_manager"));
  background(invoke("build_tray_icon"));
  await emitTo("main", "ws_connect").catch(() => undefined);
  background(syncAgentDefaultModel(storeModelUser));
  await invoke("open_home_page");
}

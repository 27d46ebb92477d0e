// The pages' settings: the maker's addresses, the signing constant and the
// links, as the shell hands them over at start-up (from the build settings,
// with the run-time overrides applied). No view spells any of them out.
import { hasShell, shell, type PageSettings } from "../shell";

// Until the shell's settings are read the cloud base is the bare path
// prefix, relative to the page's own origin.
const cloudPathPrefix = "/kestro-agi";

const empty: PageSettings = {
  cloudBase: cloudPathPrefix,
  chatApiBase: "",
  testChatApiBase: "",
  signingKey: "",
  codingEndpoint: "",
  siteBase: "",
  guides: { dingtalk: "", feishu: "", siri: "" },
  modelIconBase: "",
};

export function pageSettings(): PageSettings {
  const given = hasShell() ? shell().settings ?? {} : {};
  return Object.freeze({ ...empty, ...given, guides: { ...empty.guides, ...(given.guides ?? {}) } });
}

export const cloudPrefix = cloudPathPrefix;

// The settings object the shell hands the pages at start-up.

export interface PageSettings {
  /** The maker's cloud API base address (scheme, host, "/kestro-agi"). */
  cloudBase: string;
  /** Chat API of the built-in model provider: cloudBase + "/chatApi/v1". */
  chatApiBase: string;
  /** The same path on the maker's test API host. */
  testChatApiBase: string;
  /** Signing constant of the cloud requests. */
  signingKey: string;
  /** An outside provider's coding endpoint (path ends in "/coding/v1"). */
  codingEndpoint: string;
  /** The maker's web site (agreement and privacy pages). */
  siteBase: string;
  guides: { dingtalk: string; feishu: string; siri: string };
  modelIconBase: string;
}

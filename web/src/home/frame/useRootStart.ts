// What the root view starts once: the profile, then the agent's default
// model and the delayed conversation sync; the channel list alongside.
import { useEffect } from "react";

import { syncAgentDefaultModel } from "../../services/zoduzModels";
import { useChannelConfigStore } from "../../stores/useChannelConfigStore";
import { storeModelUser, useUserStore } from "../../stores/useUserStore";
import { cancelStream, streamConversation } from "../chat/session";

/** The conversation sync waits this long after the profile has settled. */
export const STREAM_DELAY_MS = 15_000;

export function useRootStart(): void {
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    void useUserStore
      .getState()
      .getUserInfo()
      .catch(() => undefined)
      .then(() => {
        if (gone) return;
        void syncAgentDefaultModel(storeModelUser).catch(() => undefined);
        timer = setTimeout(() => streamConversation(), STREAM_DELAY_MS);
      });
    void useChannelConfigStore.getState().getChannelConfig();
    return () => {
      gone = true;
      if (timer !== undefined) clearTimeout(timer);
      cancelStream();
    };
  }, []);
}

// The profile state of one page.
import { create } from "zustand";

import { cloudClient } from "../services/cloudClient";
import { pageStore } from "../services/pageStore";
import type { ModelUser } from "../services/zoduzModels";

export interface Profile {
  userId?: string;
  modelDisplayName?: string;
  [key: string]: unknown;
}

interface UserState {
  userInfo: Profile;
  currentShowModel: string;
  modelIconMap: Record<string, string>;
  setCurrentShowModel(text: string): void;
  updateModelIconMap(map: Record<string, string>): void;
  setField(name: string, value: unknown): void;
  getUserInfo(): Promise<void>;
}

export const useUserStore = create<UserState>()((set) => ({
  userInfo: {},
  currentShowModel: "",
  modelIconMap: {},
  setCurrentShowModel: (text) => set({ currentShowModel: text }),
  updateModelIconMap: (map) => set({ modelIconMap: map }),
  setField: (name, value) => set({ [name]: value } as Partial<UserState>),
  getUserInfo: async () => {
    await fetchUserInfo();
  },
}));

/**
 * The profile, or nothing on any failure (the failure goes to the console).
 * Without a stored token nobody is logged in: the cloud would only refuse,
 * so nothing is asked.
 */
export async function fetchUserInfo(): Promise<Profile | undefined> {
  try {
    const token = await pageStore.get<unknown>("token");
    if (typeof token !== "string" || token === "") return undefined;
    const { data } = await cloudClient.userInfo();
    if (data?.data === undefined || data.data === null) return undefined;
    const profile = data.data as Profile;
    await pageStore.set("userInfo", profile);
    useUserStore.setState({ userInfo: profile });
    return profile;
  } catch (e) {
    console.error("Get User Info Error:", e);
    return undefined;
  }
}

/** This page's profile and model name, for the agent's default-model sync. */
export const storeModelUser: ModelUser = {
  profile: () => useUserStore.getState().userInfo,
  showModel: (name) => useUserStore.getState().setCurrentShowModel(name),
};

// The push connection's address: the configuration service's values and the
// user id. It carries the user id and a signature, so it is only opened over
// TLS, or in the clear to this machine (where the stand-ins of tests run).

import { admittedTransport } from "./transport";

export interface PushConfig {
  url: string;
  appKey: string;
  deviceId: string;
  timestamp: string;
  sign: string;
}

export function admittedPushUrl(url: string): boolean {
  return admittedTransport(url, "wss", "ws");
}

/** The values go in as the service gave them. */
export function pushAddress(config: PushConfig, userId: string): string {
  return `${config.url}?appkey=${config.appKey}&deviceid=${config.deviceId}&timestamp=${config.timestamp}&sign=${config.sign}&userid=${userId}`;
}

// The login window's cloud calls up to and including its profile check. They
// carry the token of an earlier run, which the cloud may refuse as expired;
// while `isLoginCheck` is true such a refusal ends the login and restarts the
// application, here in the middle of the agent service start-up. So every one
// of them goes out with the flag false, and it turns true only once the
// profile check has answered: an expired token ends in the login view.

export interface StartCallPorts {
  setLoginCheck(value: boolean): Promise<void>;
}

export interface StartCalls {
  /** A call at load, before the profile check: sent once the flag is false; its own answer. */
  early<T>(call: () => Promise<T>): Promise<T>;
  /**
   * The profile check: after every early call has answered (the cloud sees
   * them first, and none of their refusals can come in once the flag is
   * true again), with the flag false until it has answered.
   */
  profileCheck<T>(call: () => Promise<T>): Promise<T>;
}

export function createStartCalls(ports: StartCallPorts): StartCalls {
  let off: Promise<void> | undefined;
  const answered: Promise<unknown>[] = [];
  return {
    early(call) {
      off ??= ports.setLoginCheck(false);
      const sent = off.then(call);
      answered.push(sent.catch(() => undefined));
      return sent;
    },
    async profileCheck(call) {
      await Promise.all(answered);
      await ports.setLoginCheck(false);
      try {
        return await call();
      } finally {
        await ports.setLoginCheck(true);
      }
    },
  };
}

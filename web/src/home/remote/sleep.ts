/** Resolves after `ms`; the timers of the QR flows are awaited through it. */
export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The attempts that bring an image within the push service's size limit:
// full size at falling quality, then smaller sizes, then the lowest quality.
export const IMAGE_LIMIT_BYTES = 10_485_760;

const SHRINKABLE = new Set(["image/jpeg", "image/png", "image/webp", "image/bmp"]);

export function needsShrinking(size: number, type: string): boolean {
  return size > IMAGE_LIMIT_BYTES && SHRINKABLE.has(type);
}

export interface Attempt {
  quality: number;
  /** Share of width and height, 1 for full size. */
  scale: number;
}

export const QUALITY_STEPS: Attempt[] = [0.85, 0.7, 0.55, 0.4, 0.25].map((quality) => ({ quality, scale: 1 }));
export const SCALE_STEPS: Attempt[] = [0.7, 0.5, 0.3].map((scale) => ({ quality: 0.8, scale }));
export const LAST_RESORT: Attempt = { quality: 0.1, scale: 1 };

/** The pixel size of one attempt, rounded to whole pixels (at least one). */
export function scaledSize(width: number, height: number, scale: number): { width: number; height: number } {
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** The shrunk file's name: the input's with its extension replaced by ".jpg". */
export function shrunkName(name: string): string {
  const dot = name.lastIndexOf(".");
  return `${dot > 0 ? name.slice(0, dot) : name}.jpg`;
}

export const megabytes = (bytes: number) => (bytes / 1_048_576).toFixed(1);

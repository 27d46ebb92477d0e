// Re-encodes an image that is over the push service's limit. Every result
// is JPEG (white under transparency), as its ".jpg" name says.
import { logInfo } from "../services/log";
import { IMAGE_LIMIT_BYTES, LAST_RESORT, megabytes, needsShrinking, QUALITY_STEPS, SCALE_STEPS, scaledSize, shrunkName, type Attempt } from "./shrinkPlan";

async function encode(image: ImageBitmap, attempt: Attempt): Promise<Blob> {
  const { width, height } = scaledSize(image.width, image.height, attempt.scale);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  if (!g) throw new Error("无法创建画布");
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, width, height);
  g.drawImage(image, 0, 0, width, height);
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("图片编码失败"))), "image/jpeg", attempt.quality),
  );
}

export async function shrinkImage(file: File): Promise<File> {
  if (!needsShrinking(file.size, file.type)) return file;
  void logInfo(`图片大小 ${megabytes(file.size)}MB，开始压缩...`);
  const image = await createImageBitmap(file);
  try {
    const named = (b: Blob) => new File([b], shrunkName(file.name), { type: "image/jpeg" });
    for (const a of QUALITY_STEPS) {
      const b = await encode(image, a);
      if (b.size <= IMAGE_LIMIT_BYTES) {
        void logInfo(`图片压缩完成: ${megabytes(b.size)}MB, quality=${a.quality}`);
        return named(b);
      }
    }
    for (const a of SCALE_STEPS) {
      const b = await encode(image, a);
      if (b.size <= IMAGE_LIMIT_BYTES) {
        void logInfo(`图片压缩完成（缩放${Math.round(a.scale * 100)}%）: ${megabytes(b.size)}MB`);
        return named(b);
      }
    }
    void logInfo("图片压缩后仍超限，使用最低质量版本");
    return named(await encode(image, LAST_RESORT));
  } finally {
    image.close();
  }
}

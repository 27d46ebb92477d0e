// Upload of one object with the temporary credentials of the cloud's
// upload-credentials service, through the object store's browser client kit
// (its request signing and error replies are the store's own).
import { cloudClient } from "../services/cloudClient";
import { objectKey, publicUrl, needsBom } from "./fileRules";
import { admittedEndpoint } from "./transport";

export interface UploadCredentials {
  accessKeyId: string;
  accessKeySecret: string;
  securityToken: string;
  bucket: string;
  regionId?: string;
  ossEndpoint: string;
  uploadPath: string;
  expiration?: string;
  domainName?: string;
}

export interface UploadedObject {
  fileName: string;
  filePath: string;
  url?: string;
}

/** The kit asks for fresh credentials this often while a client lives. */
export const CREDENTIALS_REFRESH_MS = 57_000;
/** One upload (at most the 50 MB a sent file may have) ends after this, so a hung store does not stall the relay. */
export const OBJECT_UPLOAD_TIMEOUT_MS = 300_000;

export async function fetchUploadCredentials(): Promise<UploadCredentials | null> {
  const { data } = await cloudClient.fileSts();
  const c = data?.data as UploadCredentials | undefined;
  return c && c.accessKeyId && c.uploadPath ? c : null;
}

const BOM = Uint8Array.from([0xef, 0xbb, 0xbf]);

export async function uploadToObjectStorage(file: File): Promise<UploadedObject> {
  const c = await fetchUploadCredentials();
  if (!c) return { fileName: "", filePath: "" };
  const endpoint = admittedEndpoint(c.ossEndpoint ?? "");
  if (!endpoint) throw new Error(`对象存储地址必须使用 https://: ${c.ossEndpoint}`);
  // The kit is large: it is loaded with the first upload, not with the page.
  const { default: OSS } = await import("ali-oss");
  const client = new OSS({
    accessKeyId: c.accessKeyId,
    accessKeySecret: c.accessKeySecret,
    stsToken: c.securityToken,
    bucket: c.bucket,
    region: c.regionId,
    endpoint,
    secure: true,
    timeout: OBJECT_UPLOAD_TIMEOUT_MS,
    refreshSTSToken: async () => {
      const fresh = await fetchUploadCredentials();
      if (!fresh) throw new Error("上传凭证获取失败");
      return { accessKeyId: fresh.accessKeyId, accessKeySecret: fresh.accessKeySecret, stsToken: fresh.securityToken };
    },
    refreshSTSTokenInterval: CREDENTIALS_REFRESH_MS,
  });
  const key = objectKey(c.uploadPath, file.name);
  const type = file.type || "application/octet-stream";
  const body = needsBom(type) ? new Blob([BOM, file], { type }) : file;
  const answer = await client.put(key, body, { mime: type });
  return { fileName: file.name, filePath: answer.name, url: publicUrl(answer.url, c.domainName) };
}

// Upload of one object with the temporary credentials of the cloud's
// upload-credentials service: a signed PUT of the object store's REST
// interface (header signature with the security token).
import { cloudClient } from "../services/cloudClient";
import { objectKey, publicUrl, needsBom } from "./fileRules";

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

export async function fetchUploadCredentials(): Promise<UploadCredentials | null> {
  const { data } = await cloudClient.fileSts();
  const c = data?.data as UploadCredentials | undefined;
  return c && c.accessKeyId && c.uploadPath ? c : null;
}

/** Where the object goes: an endpoint given as a full address, or the bucket's host under it. */
export function objectAddress(c: UploadCredentials, key: string): { url: string; resource: string } {
  const path = key.split("/").map(encodeURIComponent).join("/");
  const endpoint = c.ossEndpoint.replace(/\/+$/, "");
  const url = /^https?:\/\//i.test(endpoint) ? `${endpoint}/${path}` : `https://${c.bucket}.${endpoint}/${path}`;
  return { url, resource: `/${c.bucket}/${key}` };
}

async function hmacSha1Base64(secret: string, text: string): Promise<string> {
  const enc = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", enc.encode(secret), { name: "HMAC", hash: "SHA-1" }, false, ["sign"]);
  const sig = new Uint8Array(await crypto.subtle.sign("HMAC", key, enc.encode(text)));
  let bin = "";
  for (const b of sig) bin += String.fromCharCode(b);
  return btoa(bin);
}

const BOM = Uint8Array.from([0xef, 0xbb, 0xbf]);

export async function uploadToObjectStorage(file: File): Promise<UploadedObject> {
  const c = await fetchUploadCredentials();
  if (!c) return { fileName: "", filePath: "" };
  const key = objectKey(c.uploadPath, file.name);
  const type = file.type || "application/octet-stream";
  const content = new Uint8Array(await file.arrayBuffer());
  const body = needsBom(type) ? new Blob([BOM, content], { type }) : new Blob([content], { type });
  const { url, resource } = objectAddress(c, key);
  const date = new Date().toUTCString();
  const canonical = `PUT\n\n${type}\n${date}\nx-oss-security-token:${c.securityToken}\n${resource}`;
  const signature = await hmacSha1Base64(c.accessKeySecret, canonical);
  const response = await fetch(url, {
    method: "PUT",
    headers: {
      "Content-Type": type,
      "x-oss-date": date,
      "x-oss-security-token": c.securityToken,
      Authorization: `OSS ${c.accessKeyId}:${signature}`,
    },
    body,
  });
  if (!response.ok) throw new Error(`对象存储上传失败: ${response.status} ${(await response.text().catch(() => "")).slice(0, 200)}`);
  return { fileName: file.name, filePath: key, url: publicUrl(url, c.domainName) };
}

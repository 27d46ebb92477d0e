// Files and images the agent hands the user on a channel: read from this
// machine (only from the folders that may be sent from), images shrunk and
// uploaded to the push service, other files uploaded to object storage and
// sent as a link.
import { invoke, fs, path } from "../shell";
import { cloudClient } from "../services/cloudClient";
import { logError, logInfo, logPrefix } from "../services/log";
import {
  localFileName,
  MAX_SENT_FILE_BYTES,
  mimeOf,
  refusedPath,
  rootPaths,
  toolFileItems,
  withRealPaths,
  type DocumentFolder,
  type RootPaths,
} from "./fileRules";
import { uploadToObjectStorage } from "./objectStorage";
import { shrinkImage } from "./shrinkImage";

const TAG = "[zoduz-connect]";

export class RefusedPathError extends Error {}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

let named: Promise<RootPaths> | null = null;

function namedRoots(): Promise<RootPaths> {
  if (!named) {
    named = (async () => {
      const folders: DocumentFolder[] = ["DOCUMENT", "DOWNLOAD", "DESKTOP", "PICTURE"];
      const [home, gateway, workspace, appData, resolved] = await Promise.all([
        invoke<string>("get_home_dir"),
        // Where the gateway itself finds its folder: without it nothing is sent.
        invoke<string>("get_dezavavi_dir"),
        invoke<string>("get_dezavavi_workspace_command").catch(() => ""),
        invoke<string>("get_app_data_dir").catch(() => ""),
        // Where the file scope finds them, localised names included.
        Promise.all(folders.map((f) => path.resolveDirectory(f).catch(() => null))),
      ]);
      const documents = Object.fromEntries(folders.map((f, i) => [f, resolved[i]]));
      return rootPaths({ home, gateway, workspace, appData, temp: ["/tmp", "/var/tmp"], documents });
    })();
    named.catch(() => (named = null));
  }
  return named;
}

// Resolved on every send: a folder's link may be changed or its disk mounted
// while the page lives.
async function sendableRoots(): Promise<RootPaths> {
  return withRealPaths(await namedRoots(), fs.realPath);
}

/**
 * One local file as a named file object with its MIME type. The rule is
 * weighed on the path as named and again on the path the shell resolved it
 * to, so a link cannot carry a refused file out.
 */
export async function readLocalFile(path: string): Promise<File> {
  const roots = await sendableRoots();
  const refused = refusedPath(path, roots);
  if (refused) throw new RefusedPathError(`拒绝发送文件 ${path}: ${refused}`);
  let read: fs.LimitedRead;
  try {
    read = await fs.readFileLimited(path, MAX_SENT_FILE_BYTES);
  } catch (e) {
    if (fs.isTooLarge(e)) throw new RefusedPathError(`拒绝发送文件 ${path}: 超过 50 MB`);
    throw e;
  }
  const really = refusedPath(read.path, roots);
  if (really) throw new RefusedPathError(`拒绝发送文件 ${path}: ${read.path} ${really}`);
  return new File([read.bytes as BlobPart], localFileName(path), { type: mimeOf(path) });
}

async function readOrLog(path: string): Promise<File> {
  try {
    return await readLocalFile(path);
  } catch (e) {
    void logError(`读取文件失败: ${logPrefix(path)}, error: ${logPrefix(errorText(e))}`);
    throw e;
  }
}

/** Uploads an image to the push service; its media id. */
export async function uploadPushImage(path: string, channel: string): Promise<string> {
  const file = await shrinkImage(await readOrLog(path));
  try {
    const { data } = await cloudClient.pushMediaUpload({ body: { file, type: "image", sourceFrom: channel } });
    if (data?.success && data.data) {
      void logInfo(`图片上传成功, mediaId: ${logPrefix(String(data.data))}`);
      return String(data.data);
    }
    throw new Error(data?.errMessage || "图片上传失败");
  } catch (e) {
    void logError(`图片上传失败: ${logPrefix(errorText(e))}`);
    throw e;
  }
}

export async function pushSend(body: Record<string, unknown>): Promise<void> {
  const { data } = await cloudClient.pushSendMessage({ body });
  if (!data?.success) throw new Error(data?.errMessage || "unknown error");
}

/** Sends the files of a `send_file_to_user` output; whether anything was sent. */
export async function handleToolFileOutput(output: string, channel: string): Promise<boolean> {
  let sent = false;
  try {
    for (const item of toolFileItems(output)) {
      try {
        if (item.kind === "image") {
          void logInfo(`${TAG} 检测到图片，上传到微信: ${logPrefix(item.path)}`);
          const mediaId = await uploadPushImage(item.path, channel);
          await pushSend({ sourceFrom: channel, msgType: "image", mediaId });
          void logInfo(`${TAG} 图片已发送到微信, mediaId=${logPrefix(mediaId)}`);
          sent = true;
        } else {
          void logInfo(`${TAG} 检测到文件，上传到 OSS: ${logPrefix(item.path)}`);
          const file = await readOrLog(item.path);
          const uploaded = await uploadToObjectStorage(file);
          if (uploaded.url) {
            await pushSend({ sourceFrom: channel, msgType: "text", content: `📎 ${file.name}\n${uploaded.url}`, mediaId: "" });
            void logInfo(`${TAG} 文件已上传 OSS 并发送链接: ${logPrefix(uploaded.url)}`);
            sent = true;
          } else void logInfo(`${TAG} 文件上传 OSS 失败: ${logPrefix(item.path)}`);
        }
      } catch (e) {
        // A path the agent may not send from is skipped; the rest still goes.
        if (!(e instanceof RefusedPathError)) throw e;
      }
    }
    return sent;
  } catch (e) {
    void logError(`${TAG} handleToolFileOutput 失败: ${logPrefix(errorText(e))}`);
    return false;
  }
}

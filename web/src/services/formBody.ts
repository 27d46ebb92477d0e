// A multipart/form-data body built here, byte for byte, rather than by the
// web view: WebKit cannot read a form's file back out of a request, and the
// shell's HTTP facility, which takes the user's proxy, needs the bytes.
// Fields are encoded as browsers encode a form (names and file names with
// '"', CR and LF escaped; line breaks of text values as CRLF).

export type FormValue = string | Blob;

export interface FormBody {
  bytes: Uint8Array<ArrayBuffer>;
  contentType: string;
}

const encoder = new TextEncoder();

const escapedName = (name: string) => name.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
const normalisedBreaks = (text: string) => text.replace(/\r\n|\r|\n/g, "\r\n");

function newBoundary(random: (n: number) => Uint8Array): string {
  const letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return `----KestroFormBoundary${Array.from(random(16), (b) => letters[b % letters.length]).join("")}`;
}

export async function formBody(
  fields: [string, FormValue][],
  random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n)),
): Promise<FormBody> {
  const boundary = newBoundary(random);
  const parts: Uint8Array[] = [];
  for (const [name, value] of fields) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${escapedName(normalisedBreaks(name))}"`;
    if (value instanceof Blob) {
      const fileName = value instanceof File ? value.name : "blob";
      head += `; filename="${escapedName(fileName)}"\r\nContent-Type: ${value.type || "application/octet-stream"}`;
      parts.push(encoder.encode(`${head}\r\n\r\n`), new Uint8Array(await value.arrayBuffer()), encoder.encode("\r\n"));
    } else {
      parts.push(encoder.encode(`${head}\r\n\r\n${normalisedBreaks(value)}\r\n`));
    }
  }
  parts.push(encoder.encode(`--${boundary}--\r\n`));
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}` };
}

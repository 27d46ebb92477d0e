// The part of the object store's browser client kit that the bridge uses.
declare module "ali-oss" {
  interface Credentials {
    accessKeyId: string;
    accessKeySecret: string;
    stsToken: string;
  }
  interface Options extends Credentials {
    bucket: string;
    region?: string;
    endpoint: string;
    secure: boolean;
    timeout?: number;
    refreshSTSToken?: () => Promise<Credentials>;
    refreshSTSTokenInterval?: number;
  }
  interface PutResult {
    name: string;
    url: string;
  }
  export default class OSS {
    constructor(options: Options);
    put(name: string, data: Blob | File, options?: { mime?: string; timeout?: number }): Promise<PutResult>;
  }
}

// Made at build time by emoji-catalogue.ts beside vite.config.ts.
declare module "virtual:emoji-catalogue" {
  const catalogue: { label: string; emojis: { emoji: string; label: string }[] }[];
  export default catalogue;
}

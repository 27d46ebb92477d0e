// A model's or provider's mark: its image when the cloud gives one, else a
// coloured initial of our own.
import { Avatar } from "antd";

const COLOURS = ["#4f5bd5", "#13a8a8", "#d46b08", "#389e0d", "#c41d7f", "#1d39c4"];

function colourOf(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
  return COLOURS[h % COLOURS.length];
}

export function ModelIcon({ name, src, size = 28 }: { name: string; src?: string; size?: number }) {
  if (src && /^https?:/i.test(src)) return <Avatar size={size} src={src} alt="" />;
  return (
    <Avatar size={size} style={{ backgroundColor: colourOf(name), flex: "none" }}>
      {(name.trim()[0] ?? "?").toUpperCase()}
    </Avatar>
  );
}

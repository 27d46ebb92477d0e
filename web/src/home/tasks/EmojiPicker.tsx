// The searchable emoji choice of the task dialog, grouped into the catalogue's categories.
import { Select } from "antd";
import { useMemo, type ReactNode } from "react";
import catalogue from "virtual:emoji-catalogue";

import { emojiMatches } from "./emojiSubset";

interface Option {
  value: string;
  label: ReactNode;
  name: string;
}

export function EmojiPicker({ value, onChange }: { value?: string; onChange?: (v: string) => void }) {
  const groups = useMemo(
    () =>
      catalogue.map((c) => ({
        label: c.label,
        title: c.label,
        options: c.emojis.map(
          (e): Option => ({
            value: e.emoji,
            label: (
              <>
                <span className="kx-emoji">{e.emoji}</span> {e.label}
              </>
            ),
            name: e.label,
          }),
        ),
      })),
    [],
  );
  return (
    <Select
      className="emoji-picker"
      showSearch={{
        filterOption: (input, option) => {
          const o = option as Partial<Option> | undefined;
          return typeof o?.name === "string" && emojiMatches({ emoji: String(o.value), label: o.name }, input);
        },
      }}
      placeholder="选择 Emoji"
      value={value || undefined}
      onChange={(v) => onChange?.(v)}
      options={groups}
      classNames={{ popup: { root: "emoji-picker-popup" } }}
    />
  );
}

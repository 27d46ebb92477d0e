// A list of selects over a range whose values exclude each other: hours or minutes of a task.
import { MinusCircleOutlined, PlusOutlined } from "@ant-design/icons";
import { Button, Select } from "antd";

import { selectOptions } from "./taskRules";

type Slot = number | undefined;

export function NumberSelects({
  all,
  label,
  value = [],
  onChange,
  name,
}: {
  all: readonly number[];
  label: (n: number) => string;
  value?: Slot[];
  onChange?: (v: Slot[]) => void;
  name: string;
}) {
  const slots = value.length ? value : [undefined];
  const set = (next: Slot[]) => onChange?.(next);
  const full = slots.length >= all.length;
  return (
    <div className={`number-selects number-selects-${name}`}>
      {slots.map((v, i) => (
        <span className="number-select" key={i}>
          <Select
            className={`number-select-${name}`}
            value={v}
            style={{ width: 104 }}
            options={selectOptions(all, slots, i).map((n) => ({ value: n, label: label(n) }))}
            onChange={(n: number) => set(slots.map((s, j) => (j === i ? n : s)))}
          />
          {slots.length > 1 && (
            <Button
              type="text"
              size="small"
              className="number-remove"
              icon={<MinusCircleOutlined />}
              onClick={() => set(slots.filter((_, j) => j !== i))}
            />
          )}
        </span>
      ))}
      <Button
        size="small"
        className="number-add"
        icon={<PlusOutlined />}
        disabled={full || slots.some((s) => s === undefined)}
        onClick={() => set([...slots, undefined])}
      />
    </div>
  );
}

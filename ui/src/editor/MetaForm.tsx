// The META form: the fields of the question's META block in a two-column grid, read from the
// text and written back into it (keys the form does not know are kept).
import { useId, useState } from "react";
import { readMetaForm, type MetaFormRecord } from "../model/questionSource";
import { setMetaField, splitList } from "./editorLogic";

type Kind = "scalar" | "readonly" | "value" | "array";

export const META_FIELDS: { key: string; label: string; placeholder: string; kind: Kind }[] = [
  { key: "id", label: "id", placeholder: "math-001", kind: "readonly" },
  { key: "type", label: "type", placeholder: "choice", kind: "scalar" },
  { key: "subject", label: "subject", placeholder: "math", kind: "scalar" },
  { key: "chapter", label: "chapter", placeholder: "高三/导数", kind: "scalar" },
  { key: "answer", label: "answer (按题型)", placeholder: '[B] / true / ["3"] / [A, C]', kind: "value" },
  { key: "difficulty", label: "difficulty (0-100)", placeholder: "50", kind: "scalar" },
  { key: "tags", label: "tags (逗号分隔)", placeholder: "高考, 真题", kind: "array" },
  { key: "points", label: "points (逗号分隔)", placeholder: "导数, 极值", kind: "array" },
  { key: "answer_alt", label: "answer_alt (逗号分隔，按空对应)", placeholder: "x>1|x⩾1, 5", kind: "array" },
  { key: "answer_sources_name", label: "answer_sources_name (逗号分隔)", placeholder: "机构A, 机构B", kind: "array" },
  { key: "answer_sources_answer", label: "answer_sources_answer (逗号分隔)", placeholder: "B, C", kind: "array" },
  { key: "source", label: "source", placeholder: "2024 北京卷", kind: "scalar" },
  { key: "year", label: "year", placeholder: "2024", kind: "scalar" },
  { key: "score", label: "score", placeholder: "5", kind: "scalar" },
  { key: "status", label: "status", placeholder: "draft / published", kind: "scalar" },
  { key: "p_value", label: "p_value", placeholder: "0.72（范围 0-1）", kind: "scalar" },
  { key: "discrimination", label: "discrimination", placeholder: "0.45（范围 -1~1）", kind: "scalar" },
  { key: "attempts", label: "attempts", placeholder: "120（正整数）", kind: "scalar" },
];

export const TYPE_SUGGESTIONS = [
  "单选题", "多选题", "选择题", "判断题", "填空题",
  "解答题", "简答题", "证明题", "计算题", "论述题", "应用题", "分析题", "名词解释", "翻译题", "改错题", "实验题", "操作题", "作图题", "填图题", "作文题", "写作题", "排序题",
  "材料题", "阅读理解", "完形填空", "听力题", "选择计算题", "连线题",
];

export function MetaForm({ text, onChange, disabled }: { text: string; onChange(text: string): void; disabled?: boolean }) {
  const record: MetaFormRecord = readMetaForm(text);
  const listId = `kv-meta-types-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  // A field shows what was typed into it for as long as the text is the one that typing wrote:
  // the value read back from the META block drops what writing normalises away (a trailing
  // comma of a list, a trailing blank), and showing that would eat the character just typed.
  const [typed, setTyped] = useState<{ key: string; value: string; text: string } | null>(null);
  const value = (key: string) => {
    if (typed && typed.key === key && typed.text === text) return typed.value;
    const v = (record as unknown as Record<string, string | string[] | undefined>)[key];
    return Array.isArray(v) ? v.join(", ") : (v ?? "");
  };
  const change = (key: string, kind: string, input: string) => {
    const written = setMetaField(text, key, kind === "array" ? splitList(input) : input);
    setTyped({ key, value: input, text: written });
    onChange(written);
  };
  return (
    <div className="kv-meta-form">
      <datalist id={listId}>
        {TYPE_SUGGESTIONS.map((t) => (
          <option key={t} value={t} />
        ))}
      </datalist>
      {META_FIELDS.map((f) => (
        <label key={f.key} className="kv-meta-field">
          <span>{f.label}</span>
          <input
            name={`meta-${f.key}`}
            value={value(f.key)}
            placeholder={f.placeholder}
            readOnly={f.kind === "readonly"}
            disabled={disabled}
            list={f.key === "type" ? listId : undefined}
            onChange={(e) => change(f.key, f.kind, e.target.value)}
            onBlur={() => setTyped(null)}
          />
        </label>
      ))}
    </div>
  );
}

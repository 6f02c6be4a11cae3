// An AI result's text as the teacher reads it: its Markdown laid out and its formulas typeset
// (never its HTML), in the interface's text font.
import { useMemo } from "react";
import { InlineNodes } from "../render/QuestionText";
import { markdownBlocks } from "./aiMarkdown";

export function AiText({ text }: { text: string }) {
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  return (
    <div className="kv-content ai-result-text">
      {blocks.map((b, n) => {
        switch (b.kind) {
          case "h": {
            const Tag = `h${Math.min(6, b.level + 3)}` as "h4";
            return (
              <Tag key={n} className="ai-md-heading">
                <InlineNodes nodes={b.inlines} />
              </Tag>
            );
          }
          case "p":
            return (
              <p key={n}>
                <InlineNodes nodes={b.inlines} />
              </p>
            );
          case "code":
            return (
              <pre key={n} className="ai-md-code">
                {b.text}
              </pre>
            );
          default: {
            const List = b.kind;
            return (
              <List key={n}>
                {b.items.map((item, m) => (
                  <li key={m}>
                    <InlineNodes nodes={item} />
                  </li>
                ))}
              </List>
            );
          }
        }
      })}
    </div>
  );
}

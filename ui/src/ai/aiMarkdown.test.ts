import { describe, expect, it } from "vitest";
import type { Inline } from "../render/questionText";
import { markdownBlocks, markdownInlines } from "./aiMarkdown";

// The tree as short text: **bold**, $inline$, $$display$$, / for a line break.
function flat(nodes: Inline[]): string {
  return nodes
    .map((n) => {
      switch (n.t) {
        case "text":
        case "mark":
          return n.s;
        case "br":
          return "/";
        case "math":
          return n.display ? `$$${n.tex}$$` : `$${n.tex}$`;
        default:
          return `<${n.t}>${flat(n.children)}</${n.t}>`;
      }
    })
    .join("");
}

describe("an AI reply's Markdown", () => {
  it.each([
    ["**思路**：看元素", "<strong>思路</strong>：看元素"],
    ["**因为 $x>0$**，故", "<strong>因为 $x>0$</strong>，故"],
    ["$a**b$ 与 **粗**", "$a**b$ 与 <strong>粗</strong>"],
    ["只有一个 ** 标记", "只有一个 ** 标记"],
    ["<b>x</b>", "<b>x</b>"],
  ])("%j reads as %j", (line, want) => {
    expect(flat(markdownInlines(line))).toBe(want);
  });

  it("lays out headings, paragraphs, lists and code", () => {
    const blocks = markdownBlocks(
      "## 思路\n第一行\n第二行\n\n- 甲\n  续\n- 乙\n\n1. 一\n2) 二\n3、三\n\n```\n- 不是列表\n```\n尾",
    );
    expect(
      blocks.map((b) =>
        b.kind === "h" ? `h${b.level}:${flat(b.inlines)}` : b.kind === "p" ? `p:${flat(b.inlines)}` : b.kind === "code" ? `code:${b.text}` : `${b.kind}:${b.items.map(flat).join("|")}`,
      ),
    ).toEqual(["h2:思路", "p:第一行/第二行", "ul:甲/续|乙", "ol:一|二|三", "code:- 不是列表", "p:尾"]);
  });

  it("keeps a display formula over several lines whole", () => {
    const blocks = markdownBlocks("由\n$$\nx = 1\n- 2\n$$\n得证");
    expect(blocks).toHaveLength(1);
    expect(blocks[0].kind === "p" && flat(blocks[0].inlines)).toBe("由/$$\nx = 1\n- 2\n$$/得证");
  });
});

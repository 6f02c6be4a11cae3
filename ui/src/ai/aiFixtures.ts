// The fixture question of the AI action tests and the replies a provider gives for each
// purpose, in the shapes the prompts ask for.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { AiPurpose } from "./actions";

export const CHOICE_SOURCE = readFileSync(join(__dirname, "testdata", "choice.tex"), "utf8");
export const CHOICE_STEM = "设集合 $A=\\{1,2\\}$，则 $1 \\in A$ 是否成立？";

export const GOOD_REPLIES: Record<AiPurpose, string> = {
  explain: "**思路**：$1$ 是 $A$ 的元素，故成立。",
  variant:
    "\\begin{question}\n设集合 $B=\\{3,4\\}$，则 $3 \\in B$ 是否成立？\n\\begin{choices}\n\\item* 成立\n\\item 不成立\n\\end{choices}\n\\end{question}",
  difficulty: '评估如下：\n```json\n{"difficulty": 35, "reason": "概念直接"}\n```\n以上。',
  polish: '{"issues": [{"location": "1", "type": "标点", "original": "？", "suggested": "。"}]}',
  extract: '知识点：{"points": ["元素与集合的关系", "集合的表示"]}',
  classify:
    '{"stage": "高一", "chapter": "集合与常用逻辑用语", "knowledge": "元素与集合的关系", "difficulty": 30, "reason": "基础"}',
  solve: '```JSON\n{"solution": "因为 $1\\\\in A$，选 A。", "analysis": "看元素是否在集合中", "points": ["元素与集合"]}\n```',
};

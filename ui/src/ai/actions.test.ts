import { createHash } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import { parseQuestion, readAnalysis, readMetaForm } from "../model/questionSource";
import { setShell } from "../ipc/shell";
import { FakeShell } from "../ipc/testing/fakeShell";
import {
  actionPrompt,
  AI_DISABLED_MESSAGE,
  AI_PURPOSES,
  applyAiResult,
  readActionReply,
  resultSource,
  runAiAction,
  type AiPurpose,
  type AiResult,
} from "./actions";
import { AiActionFlow } from "./actionFlow";
import { CHOICE_SOURCE, CHOICE_STEM, GOOD_REPLIES } from "./aiFixtures";
import { jsonTextOf } from "./replyJson";
import { sha256Hex } from "./sha256";

afterEach(() => setShell(undefined));

const question = parseQuestion(CHOICE_SOURCE);
const choice = { provider: { kind: "deep_seek" as const }, model: "ds-test" };

function backend(reply: string | ((prompt: string) => string)) {
  const saved: string[] = [];
  const shell = new FakeShell()
    .onRaw("ai_get_settings", () => ({ settings: { consented: true, default_provider: choice.provider, selected_model: choice.model } }))
    .on("ai_invoke", (args) => {
      const prompt = (args.request as { prompt: string }).prompt;
      return { text: typeof reply === "string" ? reply : reply(prompt), usage: { input_tokens: 1, output_tokens: 1 }, cost_cny: 0 };
    })
    .onRaw("save_question", (args) => {
      saved.push(args.content as string);
      return null;
    })
    .on("get_questions", () => [{ qid: question.id, raw: saved.at(-1) ?? CHOICE_SOURCE }])
    .on("import_stage_text", () => []);
  setShell(shell);
  return { shell, saved };
}

const FIRST_LINES: Record<AiPurpose, string> = {
  explain: "你是一位中国 K-12 经验丰富的数学教师。请为下面这道单选题题撰写详细解析（含解题思路 + 步骤 + 易错点 + 知识点）。",
  variant: "你是出题专家。基于下面这道数学 单选题题，生成 1 道结构相同但数字/场景不同的变式题。",
  difficulty: "你是教育评测专家。请评估下面这道数学题对高一学生的难度（0-100 整数）。",
  polish: "你是中文校对专家。检查下面文本的：错字 / 病句 / 数学公式格式 / 标点。",
  extract: "你是教学专家。从下面 N 道题中提取共同的知识点（细到具体小节）。",
  classify: "你是教育分类专家。请为下面这道题推断学段、章节、知识点和难度（0-100 整数）。",
  solve: "你是经验丰富的数学教师。请为下面这道单选题题撰写规范解答。",
};

describe("action prompts", () => {
  it.each(AI_PURPOSES)("%s starts with its instruction and carries the stem", (purpose) => {
    const prompt = actionPrompt(purpose, question, { stage: "高一" });
    expect(prompt.split("\n")[0]).toBe(FIRST_LINES[purpose]);
    expect(prompt).toContain(`\n${CHOICE_STEM}\n`);
    expect(prompt).not.toContain("{{");
  });

  it("explain is the template line by line, the META answer filled in", () => {
    expect(actionPrompt("explain", question)).toBe(
      [
        FIRST_LINES.explain,
        "",
        "题目：",
        CHOICE_STEM,
        "",
        "参考答案：[A]",
        "",
        "要求：",
        "- 解题思路清晰，分步骤",
        "- 数学公式用 LaTeX（$ 行内 / $$ 块）",
        "- 输出 markdown 格式",
        "- 不超过 300 字",
      ].join("\n"),
    );
  });

  it("absent values fill in as nothing", () => {
    const bare = parseQuestion(CHOICE_SOURCE.replace("%% difficulty: 50\n", "").replace("%% answer: [A]\n", ""));
    expect(actionPrompt("variant", bare)).toContain("- 难度相同（）");
    expect(actionPrompt("difficulty", bare)).toContain("对学生的难度");
    expect(actionPrompt("difficulty", bare)).toContain("参考答案：\n");
  });
});

describe("running an action", () => {
  it("sends the choice, the prompt, the purpose and the question id's SHA-256", async () => {
    const { shell } = backend(GOOD_REPLIES.difficulty);
    const result = await runAiAction("difficulty", question, "/lib", { stage: "高一" });
    expect(result).toEqual({ purpose: "difficulty", difficulty: 35, reason: "概念直接" });
    const [call] = shell.callsOf("ai_invoke");
    expect(call.args).toEqual({
      libPath: "/lib",
      request: {
        provider: { kind: "deep_seek" },
        model: "ds-test",
        prompt: actionPrompt("difficulty", question, { stage: "高一" }),
        purpose: "difficulty",
        qid_hash: createHash("sha256").update("q-ai-1").digest("hex"),
      },
    });
  });

  it("without consent fails before any call", async () => {
    const shell = new FakeShell().onRaw("ai_get_settings", () => ({ settings: { consented: false } }));
    setShell(shell);
    await expect(runAiAction("explain", question, "/lib")).rejects.toThrow(AI_DISABLED_MESSAGE);
    // The message names the settings tab that switches AI on.
    expect(AI_DISABLED_MESSAGE).toBe("AI 已在设置中关闭，请先到「设置 → AI 集成」开启");
    expect(shell.callsOf("ai_invoke")).toEqual([]);
  });
});

describe("reading replies", () => {
  it.each([
    ["a fenced block marked json with prose around", 'x\n```json\n{"a":1}\n```\ny', '{"a":1}'],
    ["a fence marked JSON in capitals", '```JSON\n{"a":2}\n```', '{"a":2}'],
    ["an unmarked fence", '```\n{"a":3}\n```', '{"a":3}'],
    ["prose around one object", '好的：{"a":{"b":4}} 完毕', '{"a":{"b":4}}'],
    ["only a list", '结果 ["p","q"] 。', '["p","q"]'],
    ["no brackets at all", "  plain  ", "plain"],
  ])("%s", (_, reply, want) => expect(jsonTextOf(reply)).toBe(want));

  it("a list alone is read as the list of points", () => {
    expect(readActionReply("extract", '["甲", "乙"]')).toEqual({ purpose: "extract", points: ["甲", "乙"] });
  });

  it.each([
    ["difficulty", '{"difficulty": "80", "reason": "r"}', "AI 返回的 difficulty 必须是 0–100 的整数"],
    ["difficulty", '{"difficulty": 101}', "AI 返回的 difficulty 必须是 0–100 的整数"],
    ["difficulty", '{"difficulty": 50.5}', "AI 返回的 difficulty 必须是 0–100 的整数"],
    ["classify", '{"stage":"高一","chapter":"c","knowledge":"k","difficulty":"80"}', "AI 返回的 difficulty 必须是 0–100 的整数"],
    ["difficulty", "我觉得不难", "AI 返回的内容不是合法 JSON"],
    ["extract", '{"points": "一个"}', "points 应为文本列表"],
    ["polish", '{"issues": {}}', "issues 应为列表"],
    ["solve", '{"analysis": "a"}', "缺少 solution"],
  ] as [AiPurpose, string, string][])("%s %s fails", (purpose, reply, message) => {
    expect(() => readActionReply(purpose, reply)).toThrow(message);
  });

  it("a classify difficulty of 80 as a number is taken", () => {
    expect(readActionReply("classify", '{"stage":"","chapter":"c","knowledge":"k","difficulty":80}')).toMatchObject({
      difficulty: 80,
    });
  });
});

describe("applying results", () => {
  const apply = (purpose: AiPurpose, reply: string) => resultSource(question, readActionReply(purpose, reply));

  it("explain appends a text analysis block, the question unchanged", () => {
    const out = apply("explain", GOOD_REPLIES.explain)!;
    expect(readAnalysis(out)).toEqual([{ type: "text", content: GOOD_REPLIES.explain }]);
    expect(out.startsWith(CHOICE_SOURCE.trimEnd())).toBe(true);
  });

  it("difficulty writes the META number", () => {
    expect(readMetaForm(apply("difficulty", GOOD_REPLIES.difficulty)!).difficulty).toBe("35");
  });

  it("extract writes the points", () => {
    expect(readMetaForm(apply("extract", GOOD_REPLIES.extract)!).points).toEqual(["元素与集合的关系", "集合的表示"]);
  });

  it("classify writes stage/chapter, difficulty and the one knowledge point", () => {
    const meta = readMetaForm(apply("classify", GOOD_REPLIES.classify)!);
    expect([meta.chapter, meta.difficulty, meta.points]).toEqual(["高一/集合与常用逻辑用语", "30", ["元素与集合的关系"]]);
  });

  it("classify without a stage writes just the chapter", () => {
    const meta = readMetaForm(apply("classify", '{"stage":"","chapter":"集合","knowledge":"k","difficulty":1}')!);
    expect(meta.chapter).toBe("集合");
  });

  it("classify with an empty knowledge point keeps the existing points", () => {
    const meta = readMetaForm(apply("classify", '{"stage":"高一","chapter":"集合","knowledge":"  ","difficulty":40}')!);
    expect(meta.points).toEqual(["集合的概念"]);
    expect(meta.difficulty).toBe("40");
  });

  it("solve adds the two-part analysis and the points", () => {
    const out = apply("solve", GOOD_REPLIES.solve)!;
    expect(readAnalysis(out)).toEqual([
      { type: "text", content: "**规范解答**\n\n因为 $1\\in A$，选 A。\n\n**解析思路**\n\n看元素是否在集合中" },
    ]);
    expect(readMetaForm(out).points).toEqual(["元素与集合"]);
  });

  it.each([
    ["classify", '{"stage":"高一","chapter":"集合\\n%% status: approved","knowledge":"k","difficulty":1}'],
    ["extract", '{"points": ["a\\r\\nb"]}'],
    ["classify", '{"stage":"","chapter":"c","knowledge":"x\\ny","difficulty":1}'],
  ] as [AiPurpose, string][])("%s: a META value with a line break is refused", async (purpose, reply) => {
    const { saved } = backend(reply);
    const result = readActionReply(purpose, reply);
    await expect(applyAiResult(question, result, "/lib")).rejects.toThrow("含有换行");
    expect(saved).toEqual([]);
  });

  it("saves through save_question and reads the question again", async () => {
    const { shell, saved } = backend(GOOD_REPLIES.difficulty);
    const result = readActionReply("difficulty", GOOD_REPLIES.difficulty);
    const fresh = await applyAiResult(question, result, "/lib");
    expect(shell.callsOf("save_question")[0].args).toEqual({ id: "q-ai-1", content: saved[0], libPath: "/lib" });
    expect(shell.callsOf("get_questions")[0].args).toEqual({ ids: ["q-ai-1"] });
    expect(fresh.difficulty).toBe(35);
  });

  it("a variant is staged into the inbox; the question is not saved", async () => {
    const { shell } = backend(GOOD_REPLIES.variant);
    await applyAiResult(question, { purpose: "variant", tex: GOOD_REPLIES.variant }, "/lib");
    expect(shell.callsOf("import_stage_text")[0].args).toEqual({
      libPath: "/lib",
      fileName: "ai-variant-q-ai-1.tex",
      content: GOOD_REPLIES.variant,
    });
    expect(shell.callsOf("save_question")).toEqual([]);
  });

  it("polish writes nothing", async () => {
    const { shell } = backend(GOOD_REPLIES.polish);
    await applyAiResult(question, readActionReply("polish", GOOD_REPLIES.polish), "/lib");
    expect(shell.callsOf("save_question")).toEqual([]);
  });
});

describe("the action flow", () => {
  function flow() {
    const hooks = { hint: vi.fn(), done: vi.fn(), error: vi.fn(), ready: vi.fn() };
    return { hooks, flow: new AiActionFlow(hooks, "/lib", { stage: "高一" }) };
  }

  it("refuses a second action while one runs and while a result waits", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const shell = backend(GOOD_REPLIES.polish).shell;
    shell.onRaw("ai_invoke", async () => {
      await gate;
      return { text: GOOD_REPLIES.polish };
    });
    const { hooks, flow: f } = flow();
    const first = f.request("polish", question);
    expect(await f.request("explain", question)).toBe(false);
    expect(hooks.hint).toHaveBeenCalledWith("common:ai.busyHint");
    release();
    expect(await first).toBe(true);
    expect(await f.request("explain", question)).toBe(false);
    expect(hooks.hint).toHaveBeenLastCalledWith("common:ai.pendingHint");
    // Applying polish writes nothing but ends the pending state with the success toast.
    expect(await f.apply()).toBe(true);
    expect(f.pending).toBeNull();
    expect(hooks.hint).toHaveBeenLastCalledWith("common:ai.applied");
    expect(shell.callsOf("save_question")).toEqual([]);
    expect(shell.callsOf("ai_invoke")).toHaveLength(1);
  });

  it("a malformed reply shows its message and leaves nothing pending", async () => {
    backend('{"difficulty": "80"}');
    const { hooks, flow: f } = flow();
    expect(await f.request("difficulty", question)).toBe(false);
    expect(hooks.error).toHaveBeenCalledWith("AI 返回的 difficulty 必须是 0–100 的整数");
    expect(f.pending).toBeNull();
  });

  it("an AI failure shows its detail, a leading bracketed AI code left out", async () => {
    const { shell } = backend("");
    const { hooks, flow: f } = flow();
    shell.on("ai_invoke", () => {
      throw { kind: "external", code: "E-EXT-AI-429", messageKey: "errors.ext.ai", detail: "请求过多，请稍后再试" };
    });
    expect(await f.request("explain", question)).toBe(false);
    expect(hooks.error).toHaveBeenLastCalledWith("请求过多，请稍后再试");
    shell.on("ai_invoke", () => {
      throw "[E-EXT-AI-TIMEOUT] 60 秒内没有回复";
    });
    expect(await f.request("explain", question)).toBe(false);
    expect(hooks.error).toHaveBeenLastCalledWith("60 秒内没有回复");
    expect(f.pending).toBeNull();
  });

  it("a given-up action ends its wait at once, lets the next one start and drops its late reply", async () => {
    const shell = backend(GOOD_REPLIES.polish).shell;
    const gates: (() => void)[] = [];
    const replies = [GOOD_REPLIES.difficulty, GOOD_REPLIES.extract];
    shell.onRaw("ai_invoke", async () => {
      const text = replies[gates.length];
      await new Promise<void>((r) => gates.push(r));
      return { text };
    });
    const { hooks, flow: f } = flow();
    const first = f.request("difficulty", question);
    await vi.waitFor(() => expect(gates).toHaveLength(1));
    f.cancel();
    expect(hooks.done).toHaveBeenCalledTimes(1);
    expect(f.busy).toBe(false);
    const second = f.request("extract", question);
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[0]();
    expect(await first).toBe(false);
    expect(f.pending).toBeNull();
    expect(f.busy).toBe(true);
    expect(hooks.ready).not.toHaveBeenCalled();
    gates[1]();
    expect(await second).toBe(true);
    expect(f.pending?.result.purpose).toBe("extract");
    expect(hooks.ready).toHaveBeenCalledTimes(1);
    expect(hooks.error).not.toHaveBeenCalled();
  });

  it("a given-up action's late failure is not shown", async () => {
    const { shell } = backend("");
    let fail!: () => void;
    shell.onRaw("ai_invoke", () => new Promise((_, reject) => (fail = () => reject("[E-EXT-AI-TIMEOUT] 超时"))));
    const { hooks, flow: f } = flow();
    const first = f.request("explain", question);
    await vi.waitFor(() => expect(fail).toBeTypeOf("function"));
    f.cancel();
    fail();
    expect(await first).toBe(false);
    expect(hooks.error).not.toHaveBeenCalled();
  });

  it("a failed application keeps the result pending", async () => {
    const { shell } = backend(GOOD_REPLIES.difficulty);
    shell.on("save_question", () => {
      throw { kind: "command", code: "E-FILE-LINT", detail: "lint 失败" };
    });
    const { hooks, flow: f } = flow();
    await f.request("difficulty", question);
    expect(await f.apply()).toBe(false);
    expect(hooks.error).toHaveBeenLastCalledWith("lint 失败");
    expect(f.pending?.result).toEqual({ purpose: "difficulty", difficulty: 35, reason: "概念直接" } satisfies AiResult);
  });
});

describe("sha256Hex", () => {
  it.each(["", "abc", "q-ai-1", "题目".repeat(100), "x".repeat(55), "y".repeat(64)])("matches node for %j", (s) => {
    expect(sha256Hex(s)).toBe(createHash("sha256").update(s).digest("hex"));
  });
});

// @vitest-environment happy-dom
// The editor against a fake back end: lint is asked for only after 200 ms without typing, a
// failing lint keeps saving possible, and a failed save keeps the text and asks on leaving.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Invoke } from "../ipc/commands";
import type { LintTextItem } from "../ipc/generated/commands";
import { FakeBackend, type CommandHandlers } from "../ipc/testing/fakeInvoke";
import { mount } from "../shared/testing";
import { createCatalogue } from "../i18n/catalogue";
import { OK_STATUS_MS, QuestionEditor } from "./QuestionEditor";

vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

// Each parse of the text for the preview, with the findings the page showed at that moment.
const previewParses = vi.hoisted(() => [] as { text: string; findings: string[] }[]);
vi.mock("../model/questionSource", async (original) => {
  const real = await original<typeof import("../model/questionSource")>();
  return {
    ...real,
    parseQuestion: (text: string) => {
      previewParses.push({ text, findings: [...document.querySelectorAll(".kv-lint-list li")].map((l) => l.getAttribute("data-rule") ?? "") });
      return real.parseQuestion(text);
    },
  };
});

vi.mock("../shared/backend", () => ({
  captureTelemetry: vi.fn(),
  openDialog: vi.fn(async () => ["/pick/a.png", "/pick/b.mp3"]),
}));

const SOURCE = "%%KOVRIN-META v=0.1\n%% id: q-1\n%% subject: 数学\n%%END-META\n\\begin{question}\n题\n\\begin{choices}\n\\item* a\n\\end{choices}\n\\end{question}\n";

// Past the 200 ms debounce, with room for the fake's answer.
const LINT_WAIT = 260;

type Call = { name: string; args: Record<string, unknown>; at: number };

function fakeBackend(answers: CommandHandlers) {
  const calls: Call[] = [];
  const back = new FakeBackend(answers, {
    before: (name, args) => {
      calls.push({ name, args, at: performance.now() });
      if (!(name in answers)) throw new Error(`Command ${name} not found`);
    },
  });
  return { calls, invoke: back.invoke };
}

// The clock is the test's own: a wait lets exactly this much time pass for the page, however
// slowly the machine runs the test.
const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

async function open(invoke: Invoke, extra: Partial<Parameters<typeof QuestionEditor>[0]> = {}) {
  const i18n = await createCatalogue("zh-CN", true);
  const onClose = vi.fn();
  const onMediaAdded = vi.fn();
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <QuestionEditor initialText={SOURCE} questionId="q-1" libPath="/lib" shell invoke={invoke} onClose={onClose} onMediaAdded={onMediaAdded} {...extra} />
    </I18nextProvider>,
  );
  await wait(0);
  const q = (s: string) => m.container.querySelector(s) as HTMLElement | null;
  const setField = async (name: string, value: string) => {
    const input = q(`input[name=${name}]`) as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const click = (s: string) => act(async () => void q(s)!.click());
  return { m, q, setField, click, onClose, onMediaAdded };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("the question editor", () => {
  it("asks for lint only after 200 ms without a change, and shows the findings", async () => {
    const { calls, invoke } = fakeBackend({ lint_text: () => [{ rule: "V-REQ", severity: "error", line: 3, message: "缺字段" }] });
    const e = await open(invoke);
    await wait(LINT_WAIT);
    const first = calls.filter((c) => c.name === "lint_text").length;
    expect(first).toBe(1);
    // Three changes 50 ms apart: one lint call, at least 200 ms after the last change.
    let last = 0;
    for (const v of ["物", "物理", "物理学"]) {
      await e.setField("meta-subject", v);
      last = performance.now();
      await wait(50);
    }
    expect(calls.filter((c) => c.name === "lint_text").length).toBe(first);
    await wait(LINT_WAIT);
    const later = calls.filter((c) => c.name === "lint_text").slice(first);
    expect(later).toHaveLength(1);
    expect(later[0].at - last).toBeGreaterThanOrEqual(195);
    expect(later[0].args.text).toContain("%% subject: 物理学");
    expect([...e.m.container.querySelectorAll(".kv-lint-list li")].map((l) => l.textContent)).toEqual(["✕ L3 V-REQ 缺字段"]);
    await e.m.unmount();
  });

  it("shows the findings as soon as the lint answers, and only then draws the preview again", async () => {
    let answer: (items: LintTextItem[]) => void = () => {};
    const { invoke } = fakeBackend({
      lint_text: (a) => (a.text.includes("物理") ? new Promise<LintTextItem[]>((r) => (answer = r)) : []),
    });
    const e = await open(invoke);
    await wait(LINT_WAIT);
    await e.setField("meta-subject", "物理");
    await wait(LINT_WAIT);
    previewParses.length = 0;
    // The answer alone, before any timer, frame or later render: its findings are in the page.
    let shown: (string | null)[] = [];
    await act(async () => {
      answer([{ rule: "V-REQ", severity: "error", line: 3, message: "缺字段" }]);
      for (let i = 0; i < 5; i++) await Promise.resolve();
      shown = [...e.m.container.querySelectorAll(".kv-lint-list li")].map((l) => l.getAttribute("data-rule"));
    });
    expect(shown).toEqual(["V-REQ"]);
    await wait(60);
    const parses = previewParses.filter((p) => p.text.includes("物理"));
    expect(parses.length).toBeGreaterThan(0);
    for (const p of parses) expect(p.findings).toEqual(["V-REQ"]);
    await e.m.unmount();
  });

  it("draws no preview of a text typed over while its lint was on the way", async () => {
    let answer: (items: LintTextItem[]) => void = () => {};
    const { invoke } = fakeBackend({
      lint_text: (a) => (a.text.includes("物理") ? new Promise<LintTextItem[]>((r) => (answer = r)) : []),
    });
    const e = await open(invoke);
    await wait(LINT_WAIT);
    await e.setField("meta-subject", "物理");
    await wait(LINT_WAIT);
    previewParses.length = 0;
    // Typed over, then the older text's lint answers before the newer one is sent.
    await e.setField("meta-subject", "化学");
    await act(async () => answer([]));
    await wait(60);
    expect(previewParses.filter((p) => p.text.includes("物理"))).toEqual([]);
    // The text that stays is previewed once its own lint answers.
    for (let i = 0; i < 40 && !previewParses.some((p) => p.text.includes("化学")); i++) await wait(50);
    expect(previewParses.some((p) => p.text.includes("化学"))).toBe(true);
    await e.m.unmount();
  });

  it("a failing lint shows “— lint 不可用” and saving still works", async () => {
    const { calls, invoke } = fakeBackend({
      lint_text: () => {
        throw new Error("backend down");
      },
      save_question: () => ({ id: "q-1", file: "items/q-1.q/source.kvq", reindexed: true, skipped: 1, duplicateOf: ["q-2"] }),
    });
    const e = await open(invoke);
    await wait(LINT_WAIT);
    expect(e.q(".kv-lint-unavailable")?.textContent).toBe("— lint 不可用");
    expect(e.q(".kv-diagnostics h3")?.textContent).toContain("·后端失败");
    await e.setField("meta-subject", "物理");
    await e.click(".kv-editor-save");
    await wait(0);
    const save = calls.find((c) => c.name === "save_question")!;
    expect(save.args).toEqual({ id: "q-1", content: SOURCE.replace("数学", "物理"), libPath: "/lib" });
    expect(e.q(".kv-editor-status")?.textContent).toBe("已保存：同文件 1 题缺 META id 未入索引；跑 kovrin-lint 补齐；内容与 q-2 完全重复");
    // Saved: leaving closes at once.
    await e.click(".kv-editor-back");
    expect(e.onClose).toHaveBeenCalledTimes(1);
    await e.m.unmount();
  });

  it("a save that kept no previous version says so and why, and the sentence stays", async () => {
    const reason = "建备份文件夹 /lib/.index/backup/q-1 失败：File exists";
    const { invoke } = fakeBackend({
      lint_text: () => [],
      save_question: () => ({ id: "q-1", file: "items/q-1.q/source.kvq", backupPath: null, reindexed: true, skipped: 0, duplicateOf: ["q-2"], backupFailure: reason }),
    });
    const e = await open(invoke);
    await e.setField("meta-subject", "物理");
    await e.click(".kv-editor-save");
    await wait(0);
    const said = `已保存，但未能保留上一版本：${reason}；内容与 q-2 完全重复`;
    expect(e.q(".kv-editor-status")?.textContent).toBe(said);
    expect(e.q(".kv-editor-status")?.className).toContain("kv-status-warn");
    // Unlike an ok status it does not clear itself.
    await wait(OK_STATUS_MS * 2);
    expect(e.q(".kv-editor-status")?.textContent).toBe(said);
    // The text was saved: leaving closes at once.
    await e.click(".kv-editor-back");
    expect(e.onClose).toHaveBeenCalledTimes(1);
    await e.m.unmount();
  });

  it("a failed save keeps the text dirty; leaving asks and a failed save-and-close keeps asking", async () => {
    const { invoke } = fakeBackend({ lint_text: () => [], save_question: () => Promise.reject("E-FILE-LOCKED: 被占用") });
    const e = await open(invoke);
    await e.setField("meta-subject", "物理");
    await e.click(".kv-editor-save");
    await wait(0);
    expect(e.q(".kv-editor-status")?.textContent).toBe("文件被占用或权限不足。");
    expect((e.q("input[name=meta-subject]") as HTMLInputElement).value).toBe("物理");
    await e.click(".kv-editor-back");
    expect(e.onClose).not.toHaveBeenCalled();
    expect(e.q(".kv-dirty-guard")).not.toBeNull();
    await e.click(".kv-guard-save");
    await wait(0);
    expect(e.q(".kv-guard-error")?.textContent).toBe("保存失败：文件被占用或权限不足。");
    expect(e.onClose).not.toHaveBeenCalled();
    await e.click(".kv-guard-discard");
    expect(e.onClose).toHaveBeenCalledTimes(1);
    await e.m.unmount();
  });

  it("ingests each picked file under its own name and appends one line per file", async () => {
    const { calls, invoke } = fakeBackend({
      lint_text: () => [],
      ingest_media: (a) => ({ placement: "shared", logicalName: a.logicalName, writtenAt: "2026-01-01T00:00:00Z", deduped: a.logicalName !== "a.png" }),
    });
    const e = await open(invoke);
    await e.click(".kv-editor-media");
    await wait(0);
    expect(calls.filter((c) => c.name === "ingest_media").map((c) => c.args)).toEqual([
      { library: "/lib", questionId: "q-1", sourcePath: "/pick/a.png", logicalName: "a.png" },
      { library: "/lib", questionId: "q-1", sourcePath: "/pick/b.mp3", logicalName: "b.mp3" },
    ]);
    expect(e.onMediaAdded).toHaveBeenCalledWith("q-1");
    expect(e.q(".kv-editor-status")?.textContent).toBe("已添加 2 个媒体文件");
    await wait(LINT_WAIT);
    const linted = calls.filter((c) => c.name === "lint_text").pop()!.args.text as string;
    expect(linted).toBe(`${SOURCE}% TODO 待补充：a.png · 存于题库共享媒体\n% TODO 待补充：b.mp3 · 存于题库共享媒体 · dedup\n`);
    await e.m.unmount();
  });

  it("names the kind of figure each of its two figure buttons makes, and so does each dialog", async () => {
    const { invoke } = fakeBackend({ lint_text: () => [] });
    const e = await open(invoke);
    await wait(LINT_WAIT);
    expect([e.q(".kv-editor-tikz")?.textContent, e.q(".kv-editor-typst")?.textContent]).toEqual(["生成 TikZ 图形", "生成 Typst 图形"]);
    for (const [button, generate] of [
      [".kv-editor-tikz", "生成 TikZ 图形"],
      [".kv-editor-typst", "生成 Typst 图形"],
    ]) {
      await e.click(button);
      expect(e.q(".kv-figure-dialog .kv-figure-generate")?.textContent).toBe(generate);
      await e.click(".kv-figure-close");
    }
    await e.m.unmount();
  });

  it("outside the window shell nothing is linted or saved", async () => {
    const { calls, invoke } = fakeBackend({});
    const e = await open(invoke, { shell: false });
    await wait(LINT_WAIT);
    expect(calls).toEqual([]);
    expect(e.q(".kv-editor-demo")?.textContent).toBe("浏览器演示模式：修改不会保存");
    expect((e.q(".kv-editor-save") as HTMLButtonElement).disabled).toBe(true);
    expect((e.q(".kv-editor-media") as HTMLButtonElement).disabled).toBe(true);
    await e.m.unmount();
  });
});


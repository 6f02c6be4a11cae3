import { describe, expect, it } from "vitest";
import { createCatalogue } from "../i18n/catalogue";
import { AI_ERROR_CODES, aiErrorText, knownAiCode, readAiError, type AiFailure } from "./aiError";

const zh = await createCatalogue("zh-CN");
const en = await createCatalogue("en");

describe("reading an AI failure", () => {
  it.each([
    // error objects: a known code and the detail
    [{ kind: "external", code: "E-EXT-AI-429", detail: "限流了", messageKey: "errors.ext.ai429" }, { code: "E-EXT-AI-429", message: "限流了" }],
    // "_" and "-" count as one; the code of the list is kept
    [{ code: "E_EXT_AI_CONTENT_FILTER", detail: "拦截" }, { code: "E-EXT-AI-CONTENT_FILTER", message: "拦截" }],
    // a code outside the list is no code, the detail stays
    [{ kind: "command", code: "E-CMD-IO", detail: "读不到" }, { code: null, message: "读不到" }],
    // without a detail the code is the message
    [{ code: "E-EXT-AI-TIMEOUT" }, { code: "E-EXT-AI-TIMEOUT", message: "E-EXT-AI-TIMEOUT" }],
    [{ code: "E-EXT-AI-TIMEOUT", detail: "" }, { code: "E-EXT-AI-TIMEOUT", message: "E-EXT-AI-TIMEOUT" }],
    // texts: a leading bracketed AI code, the rest the message
    ["[E-EXT-AI-401] 密钥被拒绝", { code: "E-EXT-AI-401", message: "密钥被拒绝" }],
    ["[E-EXT-AI-NETWORK]连接被重置", { code: "E-EXT-AI-NETWORK", message: "连接被重置" }],
    ["[E-EXT-AI-BRAND_NEW] 新的失败", { code: "E-EXT-AI-BRAND_NEW", message: "新的失败" }],
    [new Error("[E-EXT-AI-QUOTA] 余额不足"), { code: "E-EXT-AI-QUOTA", message: "余额不足" }],
    // anything else is a message without a code
    ["E-EXT-AI-429 没有括号", { code: null, message: "E-EXT-AI-429 没有括号" }],
    ["  [E-EXT-AI-429] 前面有空白", { code: null, message: "  [E-EXT-AI-429] 前面有空白" }],
    ["[E-CMD-IO] 不是 AI 的", { code: null, message: "[E-CMD-IO] 不是 AI 的" }],
    ["请求失败", { code: null, message: "请求失败" }],
    [new Error("Ollama 不可用"), { code: null, message: "Ollama 不可用" }],
    [42, { code: null, message: "42" }],
    [null, { code: null, message: "null" }],
  ] as [unknown, AiFailure][])("%#: %j", (error, want) => {
    expect(readAiError(error)).toEqual(want);
  });

  it("knows the eleven codes and nothing else", () => {
    expect(AI_ERROR_CODES).toHaveLength(11);
    for (const code of AI_ERROR_CODES) expect(knownAiCode(code)).toBe(code);
    expect(knownAiCode("E-EXT-AI-402")).toBeNull();
    expect(knownAiCode(undefined)).toBeNull();
  });
});

describe("the text shown for an AI failure", () => {
  it.each([
    [zh, { code: "E-EXT-AI-401", detail: "HTTP 401" }, "AI 密钥无效或已过期"],
    [en, { code: "E-EXT-AI-401", detail: "HTTP 401" }, "The AI key is invalid or expired"],
    [zh, "[E-EXT-AI-TIMEOUT] 60 秒无响应", "AI 服务响应超时"],
    [zh, "[E-EXT-AI-CONTENT-FILTER] 被拦截", "内容被 AI 服务的安全策略拦截"],
    // an unknown code shows the message
    [zh, "[E-EXT-AI-BRAND_NEW] 新的失败", "新的失败"],
    [zh, { code: "E-CMD-IO", detail: "读不到" }, "读不到"],
    [zh, "没有代码的失败", "没有代码的失败"],
  ] as const)("%#", (i18n, error, want) => {
    expect(aiErrorText(i18n, error)).toBe(want);
  });

  it("every known code has its text in both catalogues", () => {
    for (const i18n of [zh, en]) {
      for (const code of AI_ERROR_CODES) expect(aiErrorText(i18n, { code, detail: "细节" })).not.toBe("细节");
    }
  });

  it("a known code whose text is missing shows the message", async () => {
    const bare = await createCatalogue("en");
    bare.removeResourceBundle("en", "ai");
    bare.removeResourceBundle("zh-CN", "ai");
    expect(aiErrorText(bare, { code: "E-EXT-AI-429", detail: "限流了" })).toBe("限流了");
  });
});

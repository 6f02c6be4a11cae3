import { describe, expect, it, vi } from "vitest";
import { createCatalogue } from "./catalogue";
import { NotificationCenter } from "./notificationCenter";
import { channelOf, reportError, type Toast } from "./reportError";

const zh = await createCatalogue("zh-CN");

function reporting() {
  const toasts: Toast[] = [];
  const centre = new NotificationCenter(() => 1000);
  return { r: { i18n: zh, centre, toast: (t: Toast) => void toasts.push(t) }, toasts, centre };
}

const cmd = (context: unknown) => ({ kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", context, detail: "d" });
const ext = (retryable: boolean) => ({ kind: "external", code: "E-EXT-TIMEOUT", messageKey: "errors.legacy.ext_timeout", retryable });
const fileEv = (event: string, severity: string) => ({ kind: "fileEvent", event, severity, detail: "d" });

describe("reportError", () => {
  // error, retry handler given, channel filed (undefined: not filed), toast level, toast text, retry shown
  it.each([
    [cmd({ retry: true }), true, "diagnostic", "error", "操作失败，请检查路径或权限", true],
    [cmd({ retry: true }), false, "diagnostic", "error", "操作失败，请检查路径或权限", false],
    [cmd({ retry: false }), true, "diagnostic", "error", "操作失败，请检查路径或权限", false],
    [cmd(null), true, "diagnostic", "error", "操作失败，请检查路径或权限", false],
    [ext(true), true, "diagnostic", "error", "外部服务调用超时", true],
    [ext(false), true, "diagnostic", "error", "外部服务调用超时", false],
    [{ kind: "lint", rule: "R9", file: "q.kvq", line: 4, messageKey: "errors.lint.r9" }, true, "problem", "warning", "q.kvq:4 R9", false],
    [{ kind: "backgroundTask", messageKey: "errors.legacy.bg_index", retryable: true }, true, "notification", "warning", "后台重建索引失败", false],
    [fileEv("diskFull", "error"), false, "blocking", "error", "磁盘空间不足，请清理后重试", false],
    [fileEv("corruptLibrary", "error"), false, "blocking", "error", "题库已损坏或版本过高", false],
    [fileEv("diskFull", "warning"), false, "notification", "error", "磁盘空间不足，请清理后重试", false],
    [fileEv("corruptLibrary", "info"), false, "notification", "error", "题库已损坏或版本过高", false],
    [fileEv("locked", "error"), false, "notification", "error", "文件被占用或权限不足", false],
    [{ kind: "panic", message: "boom" }, true, "blocking", "error", "程序发生了一个未预期的错误：boom", false],
    ["just a string", true, undefined, "error", "发生未知错误，请重试或联系支持", false],
    [{ kind: "other" }, true, undefined, "error", "发生未知错误，请重试或联系支持", false],
  ] as const)("%#: %j", (error, withRetry, channel, level, text, retryShown) => {
    const { r, toasts, centre } = reporting();
    const retry = vi.fn();
    reportError(r, error, withRetry ? retry : undefined);
    expect(channelOf(error)).toBe(channel);
    expect(centre.list().map((e) => e.channel)).toEqual(channel ? [channel] : []);
    if (channel) expect(centre.list()[0].error).toBe(error);
    expect(toasts).toHaveLength(1);
    expect(toasts[0].level).toBe(level);
    expect(toasts[0].text).toBe(text);
    expect(toasts[0].action !== undefined).toBe(retryShown);
    if (retryShown) {
      expect(toasts[0].action!.label).toBe("重试");
      toasts[0].action!.run();
      expect(retry).toHaveBeenCalledOnce();
    }
  });
});

import { describe, expect, it } from "vitest";
import { chooseFiles, chooseFolder, confirmDialog, copyImage, openUrl } from "./facilities";
import { estimateImportWindows, needsWindowConfirm, sumWindowEstimates } from "./importEstimate";
import { FakeShell } from "./testing/fakeShell";

describe("import window estimate", () => {
  it("sums the rows into totalWindows and totalTokens", async () => {
    const asked: unknown[] = [];
    const total = await estimateImportWindows(["/a.docx", "/b.txt", "/c.tex"], { provider: null, model: null }, async (args) => {
      asked.push(args);
      return [
        { file: "a.docx", window_count: 7, estimated_tokens: 28000 },
        { file: "b.txt", window_count: 5, estimated_tokens: 20000 },
      ];
    });
    expect(asked).toEqual([{ paths: ["/a.docx", "/b.txt", "/c.tex"], aiProvider: null, aiModel: null }]);
    expect(total.totalWindows).toBe(12);
    expect(total.totalTokens).toBe(48000);
    expect(needsWindowConfirm(total)).toBe(true);
  });

  it.each([
    [[], 0, 0, false],
    [[{ file: "a", window_count: 10, estimated_tokens: 40000 }], 10, 40000, false],
    [[{ file: "a", window_count: 6, estimated_tokens: 1 }, { file: "b", window_count: 5, estimated_tokens: 2 }], 11, 3, true],
    [[{ file: "a", window_count: "9" }, null, { file: "b", window_count: 2, estimated_tokens: 8192 }], 2, 8192, false],
    [{ totalWindows: 50 }, 0, 0, false],
  ])("%j → %i windows, %i tokens, confirm %s", (reply, windows, tokens, confirm) => {
    const total = sumWindowEstimates(reply);
    expect([total.totalWindows, total.totalTokens, needsWindowConfirm(total)]).toEqual([windows, tokens, confirm]);
  });
});

describe("shell facilities", () => {
  it.each([
    [{}, "OkCancel", "Ok", true],
    [{}, "OkCancel", "Cancel", false],
    [{ okLabel: "删除" }, { OkCancelCustom: ["删除", "Cancel"] }, "删除", true],
    [{ okLabel: "删除", cancelLabel: "保留" }, { OkCancelCustom: ["删除", "保留"] }, "保留", false],
    [{ cancelLabel: "不了" }, { OkCancelCustom: ["Ok", "不了"] }, "Ok", true],
  ])("confirm %j sends buttons %j; answer %s → %s", async (opts, buttons, answer, result) => {
    const shell = new FakeShell().on("plugin:dialog|message", () => answer);
    await expect(confirmDialog("确定？", opts, shell)).resolves.toBe(result);
    expect(shell.callsOf("plugin:dialog|message")[0].args).toMatchObject({ message: "确定？", buttons });
  });

  it("confirm outside the shell uses the browser's box", async () => {
    const shell = new FakeShell();
    shell.present = false;
    const asked: string[] = [];
    await expect(confirmDialog("确定？", {}, shell, (m) => (asked.push(m), true))).resolves.toBe(true);
    expect(asked).toEqual(["确定？"]);
    expect(shell.calls).toEqual([]);
  });

  it("folder and file pickers send their options and read the answer as a path or a list", async () => {
    const shell = new FakeShell().on("plugin:dialog|open", (a) => ((a.options as { directory: boolean }).directory ? "/lib" : "/a.kvpack"));
    await expect(chooseFolder(undefined, shell)).resolves.toBe("/lib");
    await expect(chooseFiles({ multiple: false, extensions: ["kvpack"] }, shell)).resolves.toEqual(["/a.kvpack"]);
    expect(shell.calls.map((c) => c.args)).toEqual([
      { options: { directory: true, multiple: false, title: "选择题库文件夹" } },
      { options: { multiple: false, directory: false, title: undefined, filters: [{ name: "文件", extensions: ["kvpack"] }] } },
    ]);
    shell.on("plugin:dialog|open", () => null);
    await expect(chooseFolder("x", shell)).resolves.toBeNull();
    await expect(chooseFiles({ multiple: true }, shell)).resolves.toEqual([]);
  });

  it("copies an image through an image resource and closes it even when the write fails", async () => {
    const shell = new FakeShell()
      .on("plugin:image|from_bytes", () => 5)
      .on("plugin:clipboard-manager|write_image", () => {
        throw "clipboard busy";
      })
      .on("plugin:resources|close", () => null);
    await expect(copyImage(new Uint8Array([137, 80]), shell)).rejects.toBe("clipboard busy");
    expect(shell.calls).toEqual([
      { cmd: "plugin:image|from_bytes", args: { bytes: [137, 80] } },
      { cmd: "plugin:clipboard-manager|write_image", args: { image: 5 } },
      { cmd: "plugin:resources|close", args: { rid: 5 } },
    ]);
  });

  it("opens URLs with the system inside the shell and in a new tab outside", async () => {
    const shell = new FakeShell().on("plugin:opener|open_url", () => null);
    await openUrl("ms-settings:notifications", shell);
    expect(shell.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "ms-settings:notifications" } }]);
    const tabs: string[] = [];
    shell.present = false;
    await openUrl("https://example.invalid/help", shell, (u) => tabs.push(u));
    expect(tabs).toEqual(["https://example.invalid/help"]);
    expect(shell.calls).toHaveLength(1);
  });
});

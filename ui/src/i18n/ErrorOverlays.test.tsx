import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { createCatalogue } from "./catalogue";
import { ErrorOverlays } from "./ErrorOverlays";
import { NotificationCenter } from "./notificationCenter";

const zh = await createCatalogue("zh-CN");
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

function render(centre: NotificationCenter) {
  return renderToStaticMarkup(<ErrorOverlays i18n={zh} centre={centre} version="0.7.0-594" userAgent={LINUX_UA} />);
}

describe("ErrorOverlays", () => {
  it("shows nothing without blocking entries", () => {
    const centre = new NotificationCenter();
    centre.add("diagnostic", { kind: "command", messageKey: "errors.cmd.io" });
    expect(render(centre)).toBe("");
  });

  it("shows the first blocking error as an alert with its sentence", () => {
    const centre = new NotificationCenter();
    centre.add("blocking", { kind: "fileEvent", event: "diskFull", severity: "error" });
    centre.add("blocking", { kind: "fileEvent", event: "corruptLibrary", severity: "error" });
    const html = render(centre);
    expect(html).toContain("需要处理的问题");
    expect(html).toContain("磁盘空间不足，请清理后重试");
    expect(html).not.toContain("题库已损坏");
    expect(html).toContain("我知道了");
  });

  it("a panic shows the crash page with message, location, version and platform, as text only", () => {
    const centre = new NotificationCenter();
    centre.add("blocking", { kind: "fileEvent", event: "diskFull", severity: "error" });
    centre.add("blocking", { kind: "panic", message: `<img src=x onerror="alert(1)">`, location: "src/a.rs:3:9" });
    const html = render(centre);
    expect(html).toContain("程序发生了一个未预期的错误");
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(html).not.toContain("<img");
    expect(html).toContain("src/a.rs:3:9");
    expect(html).toContain("0.7.0-594");
    expect(html).toContain("linux");
    expect(html).toContain("重新加载");
    expect(html).toContain("返回首页");
    expect(html).not.toContain("磁盘空间不足");
  });

  it("a panic without a message says there is no further detail", () => {
    const centre = new NotificationCenter();
    centre.add("blocking", { kind: "panic", message: "" });
    expect(render(centre)).toContain("无更多错误细节。");
  });
});

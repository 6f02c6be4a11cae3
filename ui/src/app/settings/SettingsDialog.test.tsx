// @vitest-environment happy-dom
// The settings dialog drawn: its navigation in developer mode and out of it, the render engine
// choice as the back end stores it, the public bind's confirmation in the page, and the AI tab's
// user-defined services as default provider and key holders.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import type { AiSettings, CustomProviderConfig, LocalModelProbe, McpSettings, Provider } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { LanguageProvider } from "../language";
import { SessionProvider } from "../session";
import { UpdateProvider } from "../updateProvider";
import { mount } from "../../shared/testing";
import { ThemeProvider } from "../../shared/themeProvider";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { SettingsDialog } from "./SettingsDialog";

afterEach(() => {
  document.body.innerText = "";
  localStorage.clear();
});

function backend(devMode: boolean) {
  const mcp: McpSettings = { enabled: true, enabled_at: "2025-01-01T00:00:00Z", transport: "stdio", http_token: "tok-a", http_bind: "127.0.0.1", http_port: 4100 };
  const state = { devMode, engine: "pdflatex", mcp, running: true };
  const script = vi.fn();
  const back = new FakeBackend(
    {
      dev_mode_get: () => ({ enabled: state.devMode }),
      dev_mode_set: ({ enabled }) => {
        state.devMode = enabled;
        return { enabled: state.devMode };
      },
      render_settings_get: () => ({ engine: state.engine }),
      render_settings_set: ({ engine }) => {
        state.engine = engine;
        return { engine: state.engine };
      },
      mcp_get_settings: () => ({ ...state.mcp }),
      mcp_http_status: () => (state.running ? { addr: "http://127.0.0.1:4100/mcp", token: state.mcp.http_token ?? "" } : null),
      mcp_set_http_bind: ({ bind }) => {
        state.mcp.http_bind = bind;
        return { ...state.mcp };
      },
    },
    { before: script },
  );
  return { state, script, back, invoke: back.invoke };
}

/** The AI commands of a library holding two user-defined services (one with a stored key), its
 *  default provider first `provider`. */
function aiBackend(back: FakeBackend, provider: Provider) {
  let settings: AiSettings = { consented: true, default_provider: provider, ollama_endpoint: "", lmstudio_endpoint: "", milm_endpoint: "", selected_model: null, fallback_models: [] };
  let custom: CustomProviderConfig[] = [
    { name: "学校模型", ident: "custom:unnamed", base_url: "http://127.0.0.1:9/v1", model: "custom-m", api_format: "openai_compatible" },
    { name: "My LLM", ident: "custom:my-llm", base_url: "https://llm.example/v1", model: "m2", api_format: "openai_compatible" },
  ];
  const keys: Record<string, number> = { "custom:unnamed": 1 };
  const probe = (): LocalModelProbe => ({ available: false, endpoint: "http://127.0.0.1:11434", models: [] });
  back
    .on("ai_get_settings", () => ({
      settings: { ...settings },
      keys_present: Object.fromEntries(custom.map((c) => [c.ident, (keys[c.ident] ?? 0) > 0])),
      key_counts: Object.fromEntries(custom.map((c) => [c.ident, keys[c.ident] ?? 0])),
      key_errors: {},
    }))
    .on("ai_update_settings", (a) => (settings = { ...settings, default_provider: a.defaultProvider ?? settings.default_provider, selected_model: a.selectedModel ?? null }))
    .on("ai_custom_list", () => custom.map((c) => ({ ...c })))
    .on("ai_custom_delete", ({ ident }) => {
      custom = custom.filter((c) => c.ident !== ident);
      delete keys[ident];
      return null;
    })
    .on("ai_set_key", ({ provider: p }) => {
      if (p.kind === "custom") keys[custom.find((c) => c.name === p.name)!.ident] = 1;
      return null;
    })
    .on("ai_ping_key_pool", () => ({ total: 1, passed: 1, failures: [] }))
    .on("ai_list_models", () => ({ models: [], fetched_at: 0, from_cache: false }))
    .on("ai_detect_ollama", probe)
    .on("ai_detect_lmstudio", probe);
  return { stored: () => settings };
}

async function open(b: ReturnType<typeof backend>, libPath: string | null = "/lib") {
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <LanguageProvider i18n={i18n}>
        <ThemeProvider>
          <ToastProvider store={new ToastStore()}>
            <SessionProvider>
              <UpdateProvider>
                <SettingsDialog invoke={b.invoke} libPath={libPath} onClose={() => undefined} />
              </UpdateProvider>
            </SessionProvider>
          </ToastProvider>
        </ThemeProvider>
      </LanguageProvider>
    </I18nextProvider>,
  );
  await settle();
  return m;
}

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const click = async (el: Element | null) => {
  await act(async () => (el as HTMLElement).click());
  await settle();
};
const labels = (root: HTMLElement) => [...root.querySelectorAll(".kv-settings-nav button")].map((b) => b.textContent);

describe("SettingsDialog", () => {
  it("lists the tabs in order with their labels; developer mode adds the developer and plug-in tabs", async () => {
    const off = await open(backend(false));
    expect(labels(off.container)).toEqual(["账户", "外观", "卡片", "侧栏", "布局", "右键菜单", "快捷键", "媒体", "AI 集成", "通知", "OCR", "隐私", "高级", "关于"]);
    await off.unmount();
    const on = await open(backend(true));
    expect(labels(on.container)).toEqual(["账户", "外观", "卡片", "侧栏", "布局", "右键菜单", "快捷键", "媒体", "AI 集成", "通知", "OCR", "开发者", "插件", "隐私", "高级", "关于"]);
    await on.unmount();
  });

  it("switching developer mode off takes the developer tab away", async () => {
    const b = backend(true);
    const m = await open(b);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=advanced]"));
    await click(m.container.querySelector(".kv-dev-mode"));
    expect(b.state.devMode).toBe(false);
    expect(m.container.querySelector(".kv-settings-nav [data-tab=developer]")).toBeNull();
    expect(m.container.querySelector(".kv-settings-dialog")?.getAttribute("data-tab")).toBe("advanced");
    await m.unmount();
  });

  it("shows an unknown stored engine as Typst and stores the choice", async () => {
    const b = backend(false);
    const m = await open(b);
    const checked = () => (m.container.querySelector("input[name=kv-engine]:checked") as HTMLInputElement | null)?.value;
    expect(checked()).toBe("typst");
    await click(m.container.querySelector("input[name=kv-engine][value=xelatex]"));
    expect(b.script).toHaveBeenCalledWith("render_settings_set", { engine: "xelatex" });
    expect(checked()).toBe("xelatex");
    await m.unmount();
  });

  it("the public bind waits for the exact word, which the dialog names, and says traffic is unencrypted", async () => {
    const b = backend(true);
    const m = await open(b);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=developer]"));
    expect(m.container.querySelector(".kv-mcp-addr")?.textContent).toBe("http://127.0.0.1:4100/mcp");
    expect(m.container.querySelector(".kv-mcp-token")?.textContent).toBe("tok-a");
    await click(m.container.querySelector("input[name=kv-mcp-bind][value='0.0.0.0']"));
    const dialog = m.container.querySelector(".kv-bind-confirm") as HTMLElement;
    expect(dialog.textContent).toContain("请输入“我理解风险”以确认");
    expect(dialog.textContent).toContain("不加密");
    const confirm = () => m.container.querySelector(".kv-bind-confirm-button") as HTMLButtonElement;
    const type = async (text: string) => {
      const input = m.container.querySelector(".kv-bind-phrase") as HTMLInputElement;
      await act(async () => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    for (const wrong of ["我理解", "iraog", "我理解风险 "]) {
      await type(wrong);
      expect(confirm().disabled).toBe(true);
    }
    expect(b.script).not.toHaveBeenCalledWith("mcp_set_http_bind", expect.anything());
    await type("我理解风险");
    expect(confirm().disabled).toBe(false);
    await click(confirm());
    expect(b.script).toHaveBeenCalledWith("mcp_set_http_bind", { libPath: "/lib", bind: "0.0.0.0", confirmWord: "我理解风险" });
    expect((m.container.querySelector("input[name=kv-mcp-bind]:checked") as HTMLInputElement).value).toBe("0.0.0.0");
    await m.unmount();
  });

  it("the plug-ins tab needs developer mode but no library", async () => {
    const b = backend(true);
    b.back.on("plugin_list_builtin", () => []);
    b.back.on("plugin_list", () => [{ id: "hello", name: "你好", version: "1.0.0", author: "测试组", enabled: true, hasPanel: false, broken: null, declaredPermissions: [], authorizedPermissions: [] }]);
    const m = await open(b, null);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=plugins]"));
    expect(m.container.querySelector(".kv-settings-empty-lib")).toBeNull();
    expect(m.container.querySelector(".kv-plugins-installed [data-plugin=hello] strong")?.textContent).toBe("你好");
    expect(b.back.callsOf("plugin_list")).toEqual([{ libPath: "" }]);
    await m.unmount();
  });

  it("every tab opens under a heading of its own name", async () => {
    const b = backend(true);
    b.back.on("ai_get_settings", () => ({
      settings: { consented: false, default_provider: { kind: "deep_seek" as const }, ollama_endpoint: "", lmstudio_endpoint: "", milm_endpoint: "", selected_model: null, fallback_models: [] },
      keys_present: {},
      key_counts: {},
      key_errors: {},
    }));
    b.back.on("ocr_list_presets", () => []);
    b.back.on("ocr_settings_get", () => ({ active_provider: null }));
    b.back.on("ocr_custom_list", () => []);
    const m = await open(b);
    const headings: [string | null, string | null][] = [];
    for (const tab of [...m.container.querySelectorAll<HTMLElement>(".kv-settings-nav button")]) {
      await click(tab);
      await settle();
      headings.push([tab.textContent, m.container.querySelector(".kv-settings-pane h3")?.textContent ?? null]);
    }
    expect(headings).toEqual(headings.map(([label]) => [label, label]));
    await m.unmount();
  });

  it("the AI tab offers each user-defined service as the default under its name, with a key of its own, and falls back with a word when it is deleted", async () => {
    const b = backend(false);
    const ai = aiBackend(b.back, { kind: "deep_seek" });
    const m = await open(b);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=ai]"));
    await settle();
    const select = () => m.container.querySelector<HTMLSelectElement>(".kv-ai-provider")!;
    const group = () => [...select().querySelectorAll("optgroup option")].map((o) => [(o as HTMLOptionElement).value, o.textContent]);
    expect(select().querySelector("optgroup")?.getAttribute("label")).toBe("自定义服务");
    expect(group()).toEqual([
      ["custom:unnamed", "学校模型"],
      ["custom:my-llm", "My LLM"],
    ]);
    // Chosen: the service by its name, with its own model (none selected).
    await act(async () => {
      select().value = "custom:unnamed";
      select().dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(b.back.callsOf("ai_update_settings").map((a) => [a.defaultProvider, a.selectedModel])).toEqual([[{ kind: "custom", name: "学校模型" }, null]]);
    expect(select().value).toBe("custom:unnamed");
    expect(select().selectedOptions[0].textContent).toBe("学校模型");
    // Each service has a key row of its own, saying where its keys go.
    const row = (ident: string) => m.container.querySelector(`.kv-ai-keys [data-provider='${ident}']`);
    expect(row("custom:unnamed")?.querySelector("strong")?.textContent).toBe("学校模型");
    expect(row("custom:unnamed")?.querySelector(".kv-ai-key-endpoint")?.textContent).toBe("密钥只发往 http://127.0.0.1:9/v1");
    expect(row("custom:unnamed")?.querySelector(".kv-ai-key-status")?.textContent).toBe("已保存密钥");
    expect(row("custom:my-llm")?.querySelector(".kv-ai-key-status")?.textContent).toBe("未配置密钥");
    await act(async () => {
      const field = row("custom:my-llm")!.querySelector("textarea")!;
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(field, "sk-my");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(row("custom:my-llm")!.querySelector(".kv-ai-key-save"));
    expect(b.back.callsOf("ai_set_key")).toEqual([{ provider: { kind: "custom", name: "My LLM" }, key: "sk-my" }]);
    await click(row("custom:unnamed")!.querySelector(".kv-ai-key-verify"));
    expect(b.back.callsOf("ai_ping_key_pool")).toEqual([{ libPath: "/lib", provider: { kind: "custom", name: "学校模型" }, inlineKeys: null }]);

    // Deleting the other service leaves the default; deleting the default's falls back, with a word.
    const del = (ident: string) => m.container.querySelector(`.kv-ai-custom [data-ident='${ident}'] .kv-ai-custom-delete`);
    await click(del("custom:my-llm"));
    expect(select().value).toBe("custom:unnamed");
    expect(m.container.querySelector(".kv-ai-provider-notice")).toBeNull();
    await click(del("custom:unnamed"));
    await settle();
    expect(ai.stored().default_provider).toEqual({ kind: "open_ai" });
    expect(select().value).toBe("openai");
    expect(select().querySelector("optgroup")).toBeNull();
    expect(m.container.querySelector(".kv-ai-provider-notice")?.textContent).toBe("自定义服务「学校模型」已删除，默认服务改回 OpenAI");
    expect(row("custom:unnamed")).toBeNull();
    // Choosing again ends the word.
    await act(async () => {
      select().value = "qwen";
      select().dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(m.container.querySelector(".kv-ai-provider-notice")).toBeNull();
    await m.unmount();
  });

  it("a user-defined default the services do not hold is shown by its name, and said to be gone", async () => {
    const b = backend(false);
    aiBackend(b.back, { kind: "custom", name: "旧服务 X" });
    const m = await open(b);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=ai]"));
    await settle();
    const select = m.container.querySelector<HTMLSelectElement>(".kv-ai-provider")!;
    expect(select.value).toBe("custom:-x");
    expect(select.selectedOptions[0].textContent).toBe("旧服务 X");
    expect(m.container.querySelector(".kv-ai-provider-notice")?.textContent).toBe("自定义服务「旧服务 X」已不存在，请另选默认服务");
    await m.unmount();
  });

  it("tabs that work on a library say so when none is open", async () => {
    const m = await open(backend(true), null);
    await click(m.container.querySelector(".kv-settings-nav [data-tab=developer]"));
    expect(m.container.querySelector(".kv-settings-empty-lib")).not.toBeNull();
    await m.unmount();
  });
});

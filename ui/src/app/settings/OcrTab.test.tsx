// @vitest-environment happy-dom
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import type { OcrCustomProviderConfig, OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { mount } from "../../shared/testing";
import { ToastProvider, ToastStore } from "../../shared/toasts";
import { OcrTab } from "./OcrTab";

afterEach(() => {
  document.body.innerText = "";
});

const preset = (kind: "mineru_saas" | "mathpix", ident: string, label: string): OcrProviderPreset => ({
  provider: { kind }, ident, label, region: "国内", execution: "cloud", api_format: kind === "mathpix" ? "mathpix" : "mineru_compatible", needs_api_key: true,
  is_default: false, supports_math: true, supports_tables: true, cost_hint: "", note: "",
});

describe("OcrTab", () => {
  it("stores a key, offers the provider as active only once it has one, and switches to it", async () => {
    const keys = new Set<string>();
    let active: OcrProvider | null = null;
    const script = vi.fn();
    const back = new FakeBackend(
      {
        ocr_list_presets: () => [preset("mineru_saas", "mineru", "MinerU"), preset("mathpix", "mathpix", "Mathpix")],
        ocr_settings_get: () => ({ active_provider: active }),
        ocr_custom_list: () => [],
        ocr_key_get_masked: ({ provider }) => keys.has(provider.kind),
        ocr_key_set: ({ provider }) => {
          keys.add(provider.kind);
          return null;
        },
        ocr_settings_set_active_provider: ({ provider }) => {
          active = provider;
          return { active_provider: active };
        },
      },
      { before: script },
    );
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <ToastProvider store={new ToastStore()}>
          <OcrTab invoke={back.invoke} libPath="/lib" />
        </ToastProvider>
      </I18nextProvider>,
    );
    const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
    await settle();
    const row = () => m.container.querySelector("[data-provider=mineru]") as HTMLElement;
    const setActive = () => row().querySelector(".kv-ocr-set-active") as HTMLButtonElement;
    expect(setActive().disabled).toBe(true);
    expect(row().querySelector(".kv-ocr-status")?.textContent).toBe("未配置");
    const input = row().querySelector(".kv-ocr-key-input") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "  sk-123  ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => (row().querySelector(".kv-ocr-key-save") as HTMLElement).click());
    await settle();
    expect(script).toHaveBeenCalledWith("ocr_key_set", { provider: { kind: "mineru_saas" }, key: "sk-123" });
    expect(row().querySelector(".kv-ocr-status")?.textContent).toBe("已配置");
    expect(row().querySelector(".kv-ocr-key-state")?.textContent).toBe("已配置");
    expect(m.container.querySelector("[data-provider=mathpix] .kv-ocr-key-state")?.textContent).toBe("未配置");
    expect(setActive().disabled).toBe(false);
    await act(async () => setActive().click());
    await settle();
    expect(script).toHaveBeenCalledWith("ocr_settings_set_active_provider", { libPath: "/lib", provider: { kind: "mineru_saas" } });
    expect(row().dataset.active).toBe("true");
    expect(row().querySelector(".kv-ocr-status")?.textContent).toBe("当前使用");
    expect((m.container.querySelector("[data-provider=mathpix] .kv-ocr-set-active") as HTMLButtonElement).disabled).toBe(true);
    await m.unmount();
  });

  it("draws the user's own services apart from the cloud presets and adds, changes and deletes one", async () => {
    const custom: OcrCustomProviderConfig[] = [];
    const script = vi.fn();
    const entry: OcrProviderPreset = {
      ...preset("mineru_saas", "custom:custom", "自定义"), provider: { kind: "custom", name: "Custom" }, execution: "custom", needs_api_key: false, note: "含用户本地 MinerU：填 baseURL 后直连本机或自管服务。",
    };
    const back = new FakeBackend(
      {
        ocr_list_presets: () => [preset("mineru_saas", "mineru", "MinerU"), preset("mathpix", "mathpix", "Mathpix"), entry],
        ocr_settings_get: () => ({ active_provider: null }),
        ocr_custom_list: () => custom.map((c) => ({ ...c })),
        ocr_key_get_masked: () => false,
        ocr_custom_upsert: ({ config }) => {
          const saved = { ...config, ident: `custom:${config.name}` };
          const at = custom.findIndex((c) => c.ident === saved.ident);
          if (at >= 0) custom[at] = saved;
          else custom.push(saved);
          return saved;
        },
        ocr_custom_delete: ({ ident }) => (custom.splice(custom.findIndex((c) => c.ident === ident), 1), null),
      },
      { before: script },
    );
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <ToastProvider store={new ToastStore()}>
          <OcrTab invoke={back.invoke} libPath="/lib" />
        </ToastProvider>
      </I18nextProvider>,
    );
    const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
    const q = <E extends Element = HTMLElement>(sel: string) => m.container.querySelector<E>(sel);
    const type = (el: HTMLInputElement | null, text: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, text);
        el!.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const click = async (sel: string) => {
      await act(async () => q(sel)!.click());
      await settle();
    };
    await settle();
    // The catalogue's entry for the user's own services is no cloud service to switch to.
    expect(q("[data-provider='custom:custom']")).toBeNull();
    expect([...m.container.querySelectorAll("h4")].map((h) => h.textContent)).toEqual(["云端服务", "自定义服务"]);
    expect(q(".kv-ocr-no-custom")?.textContent).toBe("暂无自定义服务");
    // The group is described in the reader's words; the back end's note names a configuration field.
    expect(m.container.textContent).toContain("可接入兼容接口的自建识别服务");
    expect(m.container.textContent).not.toContain("baseURL");

    await click(".kv-ocr-add-local-mineru");
    expect(q<HTMLInputElement>(".kv-ocr-custom-name-input")!.value).toBe("本地 MinerU");
    expect(q<HTMLInputElement>(".kv-ocr-custom-url-input")!.placeholder).toBe("服务地址，如 http://127.0.0.1:8000");
    expect([...q<HTMLSelectElement>(".kv-ocr-custom-format")!.options].map((o) => [o.value, o.textContent])).toEqual([
      ["mineru_compatible", "MinerU"],
      ["mathpix", "Mathpix"],
    ]);
    await click(".kv-ocr-custom-cancel");
    await click(".kv-ocr-add-custom");
    expect(q<HTMLInputElement>(".kv-ocr-custom-name-input")!.placeholder).toBe("服务名称");
    await type(q(".kv-ocr-custom-name-input"), "本机");
    await type(q(".kv-ocr-custom-url-input"), "http://127.0.0.1:8000");
    await click(".kv-ocr-custom-save");
    expect(script).toHaveBeenCalledWith("ocr_custom_upsert", { libPath: "/lib", config: { name: "本机", ident: "", base_url: "http://127.0.0.1:8000", api_format: "mineru_compatible" } });
    const row = "[data-provider='custom:本机']";
    expect(q(`${row} .kv-ocr-custom-url`)?.textContent).toBe("http://127.0.0.1:8000");
    expect(q(".kv-ocr-custom-form")).toBeNull();
    expect(q(".kv-ocr-no-custom")).toBeNull();

    await click(`${row} .kv-ocr-custom-edit`);
    expect(q<HTMLInputElement>(`${row} .kv-ocr-custom-name-input`)!.readOnly).toBe(true);
    await type(q(`${row} .kv-ocr-custom-url-input`), "http://127.0.0.1:9000");
    await click(`${row} .kv-ocr-custom-save`);
    expect(q(`${row} .kv-ocr-custom-url`)?.textContent).toBe("http://127.0.0.1:9000");
    expect(m.container.querySelectorAll("[data-provider^='custom:']")).toHaveLength(1);

    // Deleting asks first; cancelled, nothing is deleted.
    await click(`${row} .kv-ocr-custom-delete`);
    expect(q(".kv-ocr-delete-confirm h3")?.textContent).toBe("删除识别服务“本机”？");
    expect(q(".kv-ocr-delete-confirm")?.closest("[role=alertdialog]")).not.toBeNull();
    await click(".kv-ocr-delete-confirm button:not(.kv-ocr-delete-go)");
    expect(q(".kv-ocr-delete-confirm")).toBeNull();
    expect(script).not.toHaveBeenCalledWith("ocr_custom_delete", expect.anything());
    expect(q(row)).not.toBeNull();
    await click(`${row} .kv-ocr-custom-delete`);
    await click(".kv-ocr-delete-go");
    expect(script).toHaveBeenCalledWith("ocr_custom_delete", { libPath: "/lib", ident: "custom:本机" });
    expect(q(row)).toBeNull();
    expect(q(".kv-ocr-no-custom")).not.toBeNull();
    await m.unmount();
  });
});

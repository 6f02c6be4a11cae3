// @vitest-environment happy-dom
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import type { OcrProvider, OcrProviderPreset } from "../../ipc/generated/commands";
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
    expect(setActive().disabled).toBe(false);
    await act(async () => setActive().click());
    await settle();
    expect(script).toHaveBeenCalledWith("ocr_settings_set_active_provider", { libPath: "/lib", provider: { kind: "mineru_saas" } });
    expect(row().dataset.active).toBe("true");
    expect(row().querySelector(".kv-ocr-status")?.textContent).toBe("当前使用");
    expect((m.container.querySelector("[data-provider=mathpix] .kv-ocr-set-active") as HTMLButtonElement).disabled).toBe(true);
    await m.unmount();
  });
});

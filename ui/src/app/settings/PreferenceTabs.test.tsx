// @vitest-environment happy-dom
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import { createCatalogue } from "../../i18n/catalogue";
import { CARD_FLAGS, readCardDisplay } from "../../shared/cardDisplay";
import { pageStorage } from "../../shared/storage";
import { mount } from "../../shared/testing";
import { CardTab } from "./PreferenceTabs";

afterEach(() => {
  document.body.innerText = "";
  localStorage.clear();
});

describe("CardTab", () => {
  it("offers every card field with its label, the type and chapter by their shared terms, and stores a switch", async () => {
    const i18n = await createCatalogue("zh-CN", true);
    const m = await mount(
      <I18nextProvider i18n={i18n}>
        <CardTab />
      </I18nextProvider>,
    );
    const boxes = [...m.container.querySelectorAll<HTMLInputElement>("input[name=kv-card-field]")];
    expect(boxes.map((b) => b.value)).toEqual([...CARD_FLAGS]);
    const label = (flag: string) => boxes.find((b) => b.value === flag)!.parentElement!.textContent;
    expect([label("showType"), label("showChapter"), label("showDifficulty")]).toEqual(["题型", "章节", "难度"]);
    // No label falls back to its key.
    for (const b of boxes) expect(b.parentElement!.textContent).not.toMatch(/[:.]|show/);
    for (const flag of ["showType", "showChapter"]) {
      const box = boxes.find((b) => b.value === flag)!;
      expect(box.checked).toBe(true);
      await act(async () => box.click());
      expect(box.checked).toBe(false);
    }
    expect(readCardDisplay(pageStorage())).toMatchObject({ showType: false, showChapter: false, showDifficulty: true });
    await m.unmount();
  });
});

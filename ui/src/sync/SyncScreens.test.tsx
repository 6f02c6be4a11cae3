// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CloudConflict } from "../ipc/generated/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { createCatalogue } from "../i18n/catalogue";
import { ToastArea, ToastProvider, ToastStore } from "../shared/toasts";
import { ConflictButton } from "./SyncScreens";

// KaTeX refuses a document in quirks mode; the window's page is in standards mode.
vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));
const zh = await createCatalogue("zh-CN");
afterEach(cleanup);

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const question = (line: string) => `%%KOVRIN-META v=0.1\n%% id: q1\n%% type: 解答题\n%%END-META\n\\begin{question}\n${line}\n\\end{question}\n`;
const NONE = { pairs: [], orphans: [], assets: [], dirs: [] };

async function openCloudConflict(entry: CloudConflict) {
  const back = new FakeBackend({
    list_conflicts: () => NONE,
    cloud_sync_list_conflicts: () => [entry],
    cloud_sync_resolve_conflict: () => null,
  });
  const view = render(
    <I18nextProvider i18n={zh}>
      <ToastProvider store={new ToastStore()}>
        <ConflictButton invoke={back.invoke} libPath="/lib" onLibraryChanged={() => undefined} />
        <ToastArea />
      </ToastProvider>
    </I18nextProvider>,
  );
  await settle();
  const q = (s: string) => view.container.querySelector(s) as HTMLElement | null;
  fireEvent.click(q(".kv-sync-conflicts")!);
  await settle();
  return { back, q };
}

describe("the cloud conflict dialog", () => {
  // A clean-up may take either copy out of the conflict's folder; the column says what choosing
  // that side does, and the side can be chosen as any other.
  it.each([
    ["the cloud's copy", { mine: question("本机的改动"), theirs: null }, ".kv-cloud-no-theirs", "云端版本的副本已不在本机，选用云端版本时将从云端重新取回。", ".kv-cloud-take-theirs", "theirs", ".kv-cloud-mine"],
    ["the local copy", { mine: null, theirs: question("另一台的改动") }, ".kv-cloud-no-mine", "本地版本的副本已不在本机，选用本地版本将保留题目文件现在的内容。", ".kv-cloud-keep-mine", "mine", ".kv-cloud-theirs"],
  ] as const)("without %s says what choosing it does and sends the choice", async (_name, sides, note, sentence, button, choice, kept) => {
    const h = await openCloudConflict({ cloudUuid: "u1", localQid: "q1", copyRel: ".index/x", merged: question("合并"), ...sides });
    expect(h.q(".kv-cloud-conflict")).not.toBeNull();
    expect(h.q(note)?.textContent).toBe(sentence);
    // The version that is there is shown whole, with nothing marked against the missing one.
    expect(h.q(kept)?.textContent).toContain("的改动");
    expect(h.q(".kv-cloud-conflict [data-changed]")).toBeNull();
    expect(h.q(".kv-cloud-question:not(" + kept + ")")).toBeNull();
    const take = h.q(button) as HTMLButtonElement;
    expect(take.disabled).toBe(false);
    fireEvent.click(take);
    await settle();
    expect(h.back.callsOf("cloud_sync_resolve_conflict")).toEqual([{ cloudUuid: "u1", choice }]);
  });

  // The buttons of a conflict region only change the merge's text there; those under the merge
  // settle the whole question. Their words say which is which.
  it("tells a side taken into the merge from a version kept for the whole question", async () => {
    const merged = question("<<<<<<< ours\n甲\n||||||| original\n原\n=======\n乙\n>>>>>>> theirs");
    const h = await openCloudConflict({ cloudUuid: "u1", localQid: "q1", copyRel: ".index/x", mine: question("甲"), theirs: question("乙"), merged });
    const labels = [...document.querySelectorAll(".kv-cloud-conflict button")].map((b) => b.textContent);
    expect(labels).toEqual(["合并结果此处用本地", "合并结果此处用云端", "整题保留本地版本", "整题改用云端版本", "使用合并结果", "关闭"]);
    fireEvent.click(h.q(".kv-cloud-region-theirs")!);
    await settle();
    expect((h.q(".kv-cloud-merged") as HTMLTextAreaElement).value).toBe(question("乙"));
    expect(h.back.callsOf("cloud_sync_resolve_conflict")).toEqual([]);
    fireEvent.click(h.q(".kv-cloud-keep-mine")!);
    await settle();
    expect(h.back.callsOf("cloud_sync_resolve_conflict")).toEqual([{ cloudUuid: "u1", choice: "mine" }]);
  });

  it("with both copies shows both versions and no note", async () => {
    const h = await openCloudConflict({ cloudUuid: "u1", localQid: "q1", copyRel: ".index/x", mine: question("甲"), theirs: question("乙"), merged: question("合并") });
    expect(h.q(".kv-cloud-mine")?.textContent).toContain("甲");
    expect(h.q(".kv-cloud-theirs")?.textContent).toContain("乙");
    expect(h.q(".kv-cloud-no-mine, .kv-cloud-no-theirs")).toBeNull();
    // The stem the two versions hold differently is marked on both sides.
    expect([...document.querySelectorAll(".kv-cloud-conflict [data-changed]")].map((e) => (e as HTMLElement).dataset.part)).toEqual(["stem", "stem"]);
    expect((h.q(".kv-cloud-take-theirs") as HTMLButtonElement).disabled).toBe(false);
  });
});

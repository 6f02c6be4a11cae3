// @vitest-environment happy-dom
// The frame in the window shell over a scripted back end: start screen and create dialog, the
// switcher, sidebar counts and folder commands, banners, bottom bar and the context menu.
import { act } from "react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppShell, errorCentre } from "../app/AppShell";
import * as backend from "../shared/backend";
import { mount } from "../shared/testing";
import { ThemeProvider } from "../shared/themeProvider";
import { ToastProvider, ToastStore } from "../shared/toasts";
import { createCatalogue } from "../i18n/catalogue";

// KaTeX refuses a document in quirks mode when it loads; the window's page is in standards mode.
vi.hoisted(() => Object.defineProperty(document, "compatMode", { value: "CSS1Compat", configurable: true }));

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};

vi.mock("../shared/backend", async () => ({
  // The real test of a missing command: the screens tell an absent feature from a failure by it.
  isAbsentCommand: (await vi.importActual<typeof import("../shared/backend")>("../shared/backend")).isAbsentCommand,
  isShell: vi.fn(() => true),
  invokeCommand: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    const h = handlers[name];
    if (!h) throw `Command ${name} not found`;
    return h(args);
  }),
  invokeQuiet: vi.fn(() => Promise.resolve(null)),
  listenAuthenticated: vi.fn(() => Promise.resolve(() => undefined)),
  scanLibrary: vi.fn(() => Promise.resolve({ count: 3, skipped: 2, duplicateId: 1 })),
  openDialog: vi.fn(() => Promise.resolve(null)),
  saveDialog: vi.fn(() => Promise.resolve(null)),
  confirmDialog: vi.fn(() => Promise.resolve(true)),
  appVersion: vi.fn(() => Promise.resolve("0.7.0")),
  checkUpdate: vi.fn(() => Promise.resolve(null)),
  relaunch: vi.fn(() => Promise.resolve()),
  notifications: vi.fn(() =>
    Promise.resolve({ isPermissionGranted: async () => true, requestPermission: async () => "granted", sendNotification: () => undefined }),
  ),
  openNotificationSettings: vi.fn(() => Promise.resolve()),
  captureTelemetry: vi.fn(),
  setTelemetryClientReady: vi.fn(),
}));

const calls = () => vi.mocked(backend.invokeCommand).mock.calls.map(([name, args]) => ({ name, args: args as Record<string, unknown> }));
const callsOf = (name: string) => calls().filter((c) => c.name === name);

function tree(folders: unknown[]) {
  return { schema: "0.2", modificationTime: "t", folders };
}

function library(folders: unknown[] = [{ id: "f1", name: "<img src=x onerror=alert(1)>", items: ["q1"], children: [] }]) {
  let current = folders;
  handlers = {
    list_libraries: (a) => (a.paths as string[]).map((p) => (p === "/gone" ? { path: p, meta: null, error: "不是题库" } : { path: p, meta: { name: p === "/lib" ? "高一数学" : "旧库" }, error: null })),
    read_library: () => ({ name: "高一数学" }),
    ensure_media_db: () => null,
    scan_media_integrity: () => null,
    search: (a) => ((a.query as { selKind: string }).selKind === "unchaptered" ? ["q3"] : ["q1", "q2", "q3"]),
    get_questions: (a) =>
      (a.ids as string[]).map((qid) => ({
        qid,
        raw: `%%KOVRIN-META v=0.1\n%% id: ${qid}\n%%END-META\n\\begin{question}\n题 ${qid}：$\\frac{1}{2}$ <img src=x onerror=alert(1)>\n\\end{question}\n`,
      })),
    facets: () => ({ tags: [{ name: "函数", count: 1 }] }),
    folder_tree: () => tree(current),
    import_batch_list_unfinished: () => [],
    folder_create: (a) => tree((current = [...current, { id: "f-new", name: a.name, items: [], children: [] }])),
    folder_rename: (a) => tree((current = current.map((f) => ((f as { id: string }).id === a.id ? { ...(f as object), name: a.name } : f)))),
    folder_delete: (a) => tree((current = current.filter((f) => (f as { id: string }).id !== a.id))),
  };
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

let toastStore = new ToastStore();

async function mountApp() {
  toastStore = new ToastStore();
  const i18n = await createCatalogue("zh-CN", true);
  const m = await mount(
    <I18nextProvider i18n={i18n}>
      <ThemeProvider>
        <ToastProvider store={toastStore}>
          <AppShell />
        </ToastProvider>
      </ThemeProvider>
    </I18nextProvider>,
  );
  await settle();
  return m;
}

// One drag from a row to a target, with the data carried between the events as a web view does.
async function drag(from: Element | null, to: Element | null) {
  const data = new Map<string, string>();
  const transfer = {
    setData: (k: string, v: string) => void data.set(k, v),
    getData: (k: string) => data.get(k) ?? "",
    get types() {
      return [...data.keys()];
    },
    effectAllowed: "all",
    dropEffect: "none",
  };
  const fire = (el: Element, type: string) => {
    const e = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(e, "dataTransfer", { value: transfer });
    el.dispatchEvent(e);
  };
  await act(async () => {
    fire(from!, "dragstart");
    fire(to!, "dragover");
    fire(to!, "drop");
  });
}

const click = (el: Element | null) => act(async () => void (el as HTMLElement).click());

async function type(input: Element | null, value: string) {
  const el = input as HTMLInputElement;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// happy-dom lays nothing out: the folder list's and the result list's scrollers get the size a
// window would give them.
const SCROLLER_PX = 560;
for (const [prop, value] of [["clientHeight", SCROLLER_PX], ["clientWidth", 240], ["offsetHeight", SCROLLER_PX], ["offsetWidth", 240]] as const) {
  const base = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop) ?? Object.getOwnPropertyDescriptor(Element.prototype, prop);
  Object.defineProperty(HTMLElement.prototype, prop, {
    configurable: true,
    get(this: HTMLElement) {
      if (this.classList.contains("kv-results")) return prop.endsWith("Height") ? SCROLLER_PX : 640;
      return this.classList.contains("kv-folder-scroll") ? value : (base?.get?.call(this) ?? 0);
    },
  });
}

beforeEach(() => {
  localStorage.clear();
  vi.mocked(backend.invokeCommand).mockClear();
  vi.mocked(backend.scanLibrary).mockClear();
  library();
});
afterEach(() => {
  document.body.innerText = "";
});

describe("the start screen", () => {
  it("offers the two actions; creating in a non-empty folder asks, then repeats with force and loads", async () => {
    let refusals = 1;
    const before = handlers;
    handlers = {
      ...before,
      create_library: () => {
        if (refusals-- > 0) throw { kind: "command", code: "E-LIB-DIR-NOT-EMPTY", messageKey: "errors.legacy.lib_dir_not_empty", detail: "d" };
        return { path: "/lib" };
      },
    };
    const m = await mountApp();
    const start = m.container.querySelector(".kv-start")!;
    expect([...start.querySelectorAll(".kv-start-actions button")].map((b) => b.textContent)).toEqual(["打开题库", "创建新题库"]);
    await click(start.querySelector(".kv-start-create"));
    await type(m.container.querySelector(".kv-create-dialog input[name=name]"), "高一数学");
    await type(m.container.querySelector(".kv-create-dialog input[name=location]"), "/home/t");
    await click(m.container.querySelector(".kv-create-submit"));
    await settle();
    expect(m.container.querySelector("[role=alertdialog]")?.textContent).toContain("所选文件夹中已有文件，确定在此创建题库吗？");
    expect(backend.scanLibrary).not.toHaveBeenCalled();
    await click(m.container.querySelector(".kv-confirm-yes"));
    await settle();
    expect(callsOf("create_library").map((c) => c.args)).toEqual([
      { location: "/home/t", name: "高一数学", subject: "其他", stage: "其他", force: false },
      { location: "/home/t", name: "高一数学", subject: "其他", stage: "其他", force: true },
    ]);
    expect(backend.scanLibrary).toHaveBeenCalledWith("/lib");
    expect(m.container.querySelector(".kv-workspace")).not.toBeNull();
    await m.unmount();
  });

  it("declining the merge creates nothing and stays on the dialog", async () => {
    handlers.create_library = () => {
      throw { kind: "command", code: "E-LIB-DIR-NOT-EMPTY", detail: "d" };
    };
    const m = await mountApp();
    await click(m.container.querySelector(".kv-start-create"));
    await type(m.container.querySelector(".kv-create-dialog input[name=name]"), "x");
    await type(m.container.querySelector(".kv-create-dialog input[name=location]"), "/t");
    await click(m.container.querySelector(".kv-create-submit"));
    await settle();
    await click(m.container.querySelector(".kv-confirm-no"));
    await settle();
    expect(callsOf("create_library")).toHaveLength(1);
    expect(backend.scanLibrary).not.toHaveBeenCalled();
    expect(m.container.querySelector(".kv-create-dialog")).not.toBeNull();
    await m.unmount();
  });
});

describe("the workspace", () => {
  beforeEach(() => localStorage.setItem("kv-libpath-history", JSON.stringify(["/lib", "/old", "/gone"])));

  it("sidebar counts come from search, facets and the trash; file names stay text", async () => {
    localStorage.setItem("kv-trash", JSON.stringify(["q9"]));
    const m = await mountApp();
    const count = (entry: string) => m.container.querySelector(`[data-entry=${entry}] .kv-count`)?.textContent;
    expect([count("all"), count("unchaptered"), count("tags"), count("trash"), count("inbox")]).toEqual(["3", "1", "1", "1", undefined]);
    const name = m.container.querySelector("[data-folder-id=f1] .kv-folder-name")!;
    expect(name.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(m.container.querySelector(".kv-sidebar img")).toBeNull();
    // The centre lists the stems with their mathematics.
    expect(m.container.querySelectorAll(".kv-stem")).toHaveLength(3);
    expect(m.container.querySelector(".kv-stem .katex")).not.toBeNull();
    expect(m.container.querySelector(".kv-stems img")).toBeNull();
    expect(m.container.querySelector(".kv-stem")?.textContent).toContain("<img src=x onerror=alert(1)>");
    await m.unmount();
  });

  it("folders are created, renamed and deleted through the folder commands", async () => {
    const m = await mountApp();
    await click(m.container.querySelector(".kv-folder-create-root"));
    await type(m.container.querySelector(".kv-folder-name-form input"), "期中复习");
    await act(async () => void m.container.querySelector(".kv-folder-name-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
    expect(callsOf("folder_create").map((c) => c.args)).toEqual([{ library: "/lib", parentId: null, name: "期中复习" }]);
    expect(m.container.querySelector("[data-folder-id=f-new] .kv-folder-name")?.textContent).toBe("期中复习");

    await click(m.container.querySelector("[data-folder-id=f-new] .kv-folder-rename"));
    await type(m.container.querySelector(".kv-folder-name-form input"), "期末复习");
    await act(async () => void m.container.querySelector(".kv-folder-name-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await settle();
    expect(callsOf("folder_rename").map((c) => c.args)).toEqual([{ library: "/lib", id: "f-new", name: "期末复习" }]);

    await click(m.container.querySelector("[data-folder-id=f-new] .kv-folder-delete"));
    expect(m.container.querySelector("[role=alertdialog]")?.textContent).toContain("确定删除文件夹“期末复习”？题目不会被删除。");
    await click(m.container.querySelector(".kv-confirm-yes"));
    await settle();
    expect(callsOf("folder_delete").map((c) => c.args)).toEqual([{ library: "/lib", id: "f-new" }]);
    expect(m.container.querySelector("[data-folder-id=f-new]")).toBeNull();
    await m.unmount();
  });

  it("a tree of 5,000 folders draws only the rows in view", async () => {
    library(Array.from({ length: 5000 }, (_, i) => ({ id: `f${i}`, name: `文件夹 ${i}`, items: [], children: [] })));
    const m = await mountApp();
    const drawn = m.container.querySelectorAll(".kv-folder-row").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
    await m.unmount();
  });

  it("dragging a question onto a folder adds it, a folder onto another moves it; a drop onto its own branch does nothing", async () => {
    const before = handlers;
    let folders: unknown[] = [
      { id: "f1", name: "期中复习", items: ["q1"], children: [{ id: "f1a", name: "函数", items: [], children: [] }] },
      { id: "f2", name: "期末复习", items: [], children: [] },
    ];
    handlers = {
      ...before,
      folder_tree: () => tree(folders),
      folder_add_question: (a) => {
        folders = folders.map((f) => ((f as { id: string }).id === a.folderId ? { ...(f as object), items: [...(f as { items: string[] }).items, a.qid] } : f));
        return tree(folders);
      },
      folder_move: () => tree(folders),
    };
    const m = await mountApp();
    await drag(m.container.querySelector("[data-qid=q2]"), m.container.querySelector("[data-folder-id=f2]"));
    await settle();
    expect(callsOf("folder_add_question").map((c) => c.args)).toEqual([{ library: "/lib", folderId: "f2", qid: "q2" }]);
    expect(toastStore.list().map((t) => t.text)).toEqual(["已添加到 期末复习"]);
    expect(m.container.querySelector("[data-folder-id=f2] .kv-count")?.textContent).toBe("1");

    await drag(m.container.querySelector("[data-folder-id=f2]"), m.container.querySelector("[data-folder-id=f1a]"));
    await settle();
    expect(callsOf("folder_move").map((c) => c.args)).toEqual([{ library: "/lib", id: "f2", newParentId: "f1a" }]);

    await drag(m.container.querySelector("[data-folder-id=f1]"), m.container.querySelector("[data-folder-id=f1a]"));
    await drag(m.container.querySelector("[data-qid=q1]"), m.container.querySelector("[data-folder-id=f1]"));
    await settle();
    expect(callsOf("folder_move")).toHaveLength(1);
    expect(callsOf("folder_add_question")).toHaveLength(1);
    await m.unmount();
  });

  it("the switcher lists the history and marks a removed library 已失效, which can be removed", async () => {
    const m = await mountApp();
    await click(m.container.querySelector(".kv-switcher-trigger"));
    const items = [...m.container.querySelectorAll(".kv-switcher-history li")];
    expect(items.map((li) => [li.getAttribute("data-path"), li.querySelector(".kv-gone-mark")?.textContent ?? null])).toEqual([
      ["/old", null],
      ["/gone", "已失效"],
    ]);
    await click(m.container.querySelector("[data-path='/gone'] .kv-forget"));
    expect(JSON.parse(localStorage.getItem("kv-libpath-history")!)).toEqual(["/lib", "/old"]);
    await m.unmount();
  });

  it("编辑题库信息 renames the current library through update_library_meta and the switcher shows the new name", async () => {
    let name = "高一数学";
    const before = handlers;
    handlers = {
      ...before,
      list_libraries: (a) => (a.paths as string[]).map((p) => ({ path: p, meta: { name: p === "/lib" ? name : "旧库" }, error: null })),
      update_library_meta: (a) => ({ name: (name = a.name as string) }),
    };
    const m = await mountApp();
    await click(m.container.querySelector(".kv-switcher-trigger"));
    await click(m.container.querySelector(".kv-edit-info"));
    const dialog = m.container.querySelector(".kv-meta-dialog")!;
    expect((dialog.querySelector("input[name=name]") as HTMLInputElement).value).toBe("高一数学");
    expect(dialog.querySelector(".kv-meta-path")?.textContent).toBe("/lib");
    // An unchanged name is nothing to save.
    expect((dialog.querySelector(".kv-meta-save") as HTMLButtonElement).disabled).toBe(true);
    await type(dialog.querySelector("input[name=name]"), "  高一数学（下） ");
    await click(dialog.querySelector(".kv-meta-save"));
    await settle();
    expect(callsOf("update_library_meta").map((c) => c.args)).toEqual([{ path: "/lib", name: "高一数学（下）" }]);
    expect(m.container.querySelector(".kv-meta-dialog")).toBeNull();
    expect(m.container.querySelector(".kv-switcher-trigger")?.textContent).toBe("高一数学（下）");
    await m.unmount();
  });

  it("导出整个题库 writes the whole library to the chosen .kvpack; a cancelled dialog exports nothing; a failure stays in the dialog", async () => {
    let fail = false;
    const before = handlers;
    handlers = {
      ...before,
      export_library: (a) => {
        if (fail) throw { kind: "command", code: "E-CMD-EXPORT", messageKey: "errors.legacy.export", detail: "磁盘已满 <b>" };
        return { question_count: 3, out_path: a.outPath };
      },
    };
    const m = await mountApp();
    await click(m.container.querySelector(".kv-switcher-trigger"));
    await click(m.container.querySelector(".kv-edit-info"));
    const exportButton = () => m.container.querySelector(".kv-meta-export")!;
    expect(exportButton().textContent).toBe("导出整个题库");

    await click(exportButton());
    await settle();
    expect(vi.mocked(backend.saveDialog).mock.calls[0][0]).toEqual({ defaultPath: "高一数学.kvpack", filters: [{ name: "题库包", extensions: ["kvpack"] }] });
    expect(callsOf("export_library")).toEqual([]);

    vi.mocked(backend.saveDialog).mockResolvedValueOnce("/out/备份.kvpack");
    await click(exportButton());
    await settle();
    expect(callsOf("export_library").map((c) => c.args)).toEqual([{ library: "/lib", questionIds: null, outPath: "/out/备份.kvpack" }]);
    expect(toastStore.list().map((t) => [t.level, t.text])).toEqual([["success", "题库已导出到 /out/备份.kvpack"]]);

    fail = true;
    vi.mocked(backend.saveDialog).mockResolvedValueOnce("/out/备份.kvpack");
    await click(exportButton());
    await settle();
    const error = m.container.querySelector(".kv-meta-dialog .kv-dialog-error")!;
    expect(error.textContent).toContain("磁盘已满 <b>");
    expect(error.querySelector("b")).toBeNull();
    await m.unmount();
  });

  it("shows the skipped-files banner with both counts, MCP and REST as unavailable, and no sync entry", async () => {
    const m = await mountApp();
    const banner = m.container.querySelector(".kv-banner-skip")!;
    expect([banner.querySelector(".kv-skip-missing")?.textContent, banner.querySelector(".kv-skip-duplicate")?.textContent]).toEqual(["2", "1"]);
    expect(banner.textContent).toContain("kovrin-lint");
    expect(m.container.querySelector(".kv-bottom-mcp")?.textContent).toBe("MCP 不可用");
    expect(m.container.querySelector(".kv-bottom-rest")?.textContent).toBe("REST API 不可用");
    // Nothing to resolve: the toolbar has no sync entry at all.
    expect(m.container.querySelector(".kv-toolbar .kv-sync, .kv-toolbar .kv-sync-conflicts")).toBeNull();
    await click(banner.querySelector("button"));
    expect(m.container.querySelector(".kv-banner-skip")).toBeNull();
    await m.unmount();
  });

  it("the workspace and its providers draw no stray text beside its parts", async () => {
    const m = await mountApp();
    const stray = [...m.container.querySelector(".kv-workspace")!.parentNode!.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
    expect(stray.map((n) => n.textContent)).toEqual([]);
    await m.unmount();
  });

  it("the bottom bar counts the unread error notifications, and shows none when there are none", async () => {
    errorCentre.clear();
    const m = await mountApp();
    const badge = () => m.container.querySelector(".kv-bottombar .kv-bottom-errors");
    expect(badge()).toBeNull();
    const first = await act(async () => errorCentre.add("problem", { kind: "command", code: "E-X", detail: "a" }));
    await act(async () => void errorCentre.add("diagnostic", "b"));
    expect(badge()?.textContent).toBe("错误通知 2");
    expect(badge()?.getAttribute("aria-label")).toBe("错误通知");
    await act(async () => errorCentre.markRead([first.id]));
    expect(badge()?.textContent).toBe("错误通知 1");
    await act(async () => errorCentre.clear());
    expect(badge()).toBeNull();
    await m.unmount();
  });

  it("the help menu opens the help and privacy pages through open_doc_url, and marks them unavailable while the back end lacks it", async () => {
    const m = await mountApp();
    const open = () => click(m.container.querySelector(".kv-help-trigger"));
    const item = (name: string) => m.container.querySelector(`.kv-help-menu [data-help=${name}]`) as HTMLButtonElement;
    await open();
    expect([...m.container.querySelectorAll(".kv-help-menu button")].map((b) => b.textContent)).toEqual(["帮助文档", "反馈问题", "隐私政策", "偏好设置"]);
    // No handler yet: the dispatcher's "Command … not found".
    await click(item("privacyPolicy"));
    await settle();
    expect(callsOf("open_doc_url").map((c) => c.args)).toEqual([{ action: "privacy" }]);
    await open();
    expect([item("helpDocs").disabled, item("feedback").disabled, item("privacyPolicy").disabled]).toEqual([true, true, true]);
    expect(item("helpDocs").textContent).toBe("帮助文档 不可用");
    expect(toastStore.list()).toEqual([]);
    await m.unmount();

    handlers.open_doc_url = (a) => {
      if (a.action === "privacy") throw { kind: "command", code: "E-CMD-DOC-URL", messageKey: "errors.cmd.io", detail: "无法打开浏览器" };
      return null;
    };
    vi.mocked(backend.invokeCommand).mockClear();
    const again = await mountApp();
    const item2 = (name: string) => again.container.querySelector(`.kv-help-menu [data-help=${name}]`) as HTMLButtonElement;
    for (const name of ["helpDocs", "feedback", "privacyPolicy"]) {
      await click(again.container.querySelector(".kv-help-trigger"));
      await click(item2(name));
      await settle();
    }
    expect(callsOf("open_doc_url").map((c) => c.args.action)).toEqual(["help", "help", "privacy"]);
    expect(toastStore.list().map((t) => t.level)).toEqual(["error"]);
    expect(toastStore.list()[0].text).toContain("无法打开浏览器");
    await click(again.container.querySelector(".kv-help-trigger"));
    expect(item2("helpDocs").disabled).toBe(false);
    await again.unmount();
  });

  it("the sort menu lists the five orders and asks search for the chosen one", async () => {
    const m = await mountApp();
    const select = m.container.querySelector(".kv-sort") as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "默认顺序"],
      ["relevance", "相关度"],
      ["time", "修改时间"],
      ["difficulty", "难度"],
      ["accuracy", "正确率"],
    ]);
    const lastSort = () => (callsOf("search").at(-1)!.args.query as { sort: string }).sort;
    expect(lastSort()).toBe("");
    await act(async () => {
      select.value = "difficulty";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(lastSort()).toBe("difficulty");
    // The order stays when the selection changes.
    await click(m.container.querySelector("[data-entry=unchaptered]"));
    await settle();
    expect(callsOf("search").at(-1)!.args.query).toMatchObject({ selKind: "unchaptered", sort: "difficulty" });
    await m.unmount();
  });

  it("a right click on empty space shows the workspace's menu; in a field the web view's own stays", async () => {
    const m = await mountApp();
    const right = (el: Element) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 50, clientY: 60 });
      act(() => void el.dispatchEvent(e));
      return e.defaultPrevented;
    };
    expect(right(m.container.querySelector("input[type=search]")!)).toBe(false);
    expect(m.container.querySelector(".kv-context-menu")).toBeNull();
    expect(right(m.container.querySelector(".kv-centre")!)).toBe(true);
    expect([...m.container.querySelectorAll(".kv-context-menu [role=menuitem]")].map((li) => li.textContent)).toEqual([
      "刷新",
      "排列方式",
      "显示左栏",
      "显示右栏",
      "切换深浅色",
    ]);
    // 排列方式 moves the view on.
    await click(m.container.querySelector("[data-action=view-toggle]"));
    expect(localStorage.getItem("kv-view")).toBe('"compact"');
    expect(m.container.querySelector(".kv-context-menu")).toBeNull();
    await m.unmount();
  });
});

describe("the frame's views and menus", () => {
  beforeEach(() => {
    localStorage.setItem("kv-libpath-history", JSON.stringify(["/lib"]));
    handlers.facets = () => ({
      chapters: [{ path: "函数", count: 2 }, { path: "几何", count: 1 }],
      tags: [
        { name: "<img src=x onerror=alert(1)>", count: 2 },
        { name: "易错", count: 1 },
      ],
      sources: [{ name: "期中", count: 1 }],
      points: [{ name: "一次函数", count: 1 }],
      counts: { all: 3, unchaptered: 1, untagged: 3, trash: 0 },
    });
  });
  const lastQuery = () => callsOf("search").at(-1)!.args.query as Record<string, unknown>;
  const choose = (el: Element | null, value: string) =>
    act(async () => {
      const s = el as HTMLSelectElement;
      s.value = value;
      s.dispatchEvent(new Event("change", { bubbles: true }));
    });

  it("the filter panel sends what is set, leaves out a wrong number, counts the active filters and clears", async () => {
    const m = await mountApp();
    const toggle = () => m.container.querySelector(".kv-filter-toggle") as HTMLButtonElement;
    expect(toggle().textContent).toBe("筛选");
    expect(m.container.querySelector(".kv-filter-panel")).toBeNull();
    await click(toggle());
    const panel = m.container.querySelector(".kv-filter-panel")!;
    expect([...panel.querySelectorAll("select[name=chapter] option")].map((o) => o.textContent)).toEqual(["全部章节", "函数", "几何"]);
    // Tag names from the files stay text.
    expect(panel.querySelector("img")).toBeNull();
    expect(panel.querySelector(".kv-filter-tags")?.textContent).toContain("<img src=x onerror=alert(1)>");

    await choose(panel.querySelector("select[name=chapter]"), "函数");
    await settle();
    expect(lastQuery()).toMatchObject({ selKind: "all", chapter: "函数" });
    expect(toggle().textContent).toBe("筛选（1）");

    await type(panel.querySelector("input[name=yearMin]"), "20x0");
    await settle();
    expect(panel.querySelector(".kv-filter-year .kv-filter-invalid")?.textContent).toBe("请输入有效数字");
    expect(lastQuery()).not.toHaveProperty("yearMin");
    await type(panel.querySelector("input[name=yearMin]"), "2020");
    await click(panel.querySelector(".kv-filter-tags input[value='易错']"));
    await click(panel.querySelector("input[name=tagsAny]"));
    await choose(panel.querySelector("select[name=hasAnswer]"), "without");
    await settle();
    expect(lastQuery()).toMatchObject({ chapter: "函数", yearMin: 2020, tags: ["易错"], tagMode: "any", hasAnswer: false });
    expect(panel.querySelector(".kv-filter-invalid")).toBeNull();
    expect(toggle().textContent).toBe("筛选（4）");

    // Where the centre is no question list the panel is shut and its toggle disabled.
    await click(m.container.querySelector("[data-entry=tags]"));
    expect(toggle().disabled).toBe(true);
    expect(m.container.querySelector(".kv-filter-panel")).toBeNull();
    await click(m.container.querySelector("[data-entry=all]"));
    expect(m.container.querySelector(".kv-filter-panel")).not.toBeNull();

    await click(m.container.querySelector(".kv-filter-clear"));
    await settle();
    expect(toggle().textContent).toBe("筛选");
    for (const k of ["chapter", "yearMin", "tags", "tagMode", "hasAnswer"]) expect(lastQuery()).not.toHaveProperty(k);
    await m.unmount();
  });

  it("switching library clears the filters", async () => {
    localStorage.setItem("kv-libpath-history", JSON.stringify(["/lib", "/old"]));
    const m = await mountApp();
    await click(m.container.querySelector(".kv-filter-toggle"));
    await choose(m.container.querySelector(".kv-filter-panel select[name=chapter]"), "函数");
    await settle();
    expect(m.container.querySelector(".kv-filter-toggle")?.textContent).toBe("筛选（1）");
    await click(m.container.querySelector(".kv-switcher-trigger"));
    await click(m.container.querySelector("[data-path='/old'] [role=menuitem]"));
    await settle();
    expect(backend.scanLibrary).toHaveBeenLastCalledWith("/old");
    expect(m.container.querySelector(".kv-filter-toggle")?.textContent).toBe("筛选");
    expect(lastQuery()).not.toHaveProperty("chapter");
    await m.unmount();
  });

  it("the tag list shows every tag with its count and the untagged banner; choosing a tag lists its questions", async () => {
    const m = await mountApp();
    await click(m.container.querySelector("[data-entry=tags]"));
    await settle();
    const list = m.container.querySelector(".kv-tag-list")!;
    expect(list.querySelector(".kv-banner-untagged")?.textContent).toBe("有 3 道题目没有标签");
    expect([...list.querySelectorAll("button")].map((b) => [b.querySelector("span")?.textContent, b.querySelector(".kv-count")?.textContent])).toEqual([
      ["<img src=x onerror=alert(1)>", "2"],
      ["易错", "1"],
    ]);
    expect(list.querySelector("img")).toBeNull();
    expect(m.container.querySelector(".kv-stems")).toBeNull();
    await click(list.querySelector("[data-tag='易错']"));
    await settle();
    expect(lastQuery()).toMatchObject({ selKind: "tag", selValue: "易错" });
    expect(m.container.querySelectorAll(".kv-stem")).toHaveLength(3);
    await m.unmount();
  });

  it("no untagged question, no banner; no tag at all, the empty text", async () => {
    handlers.facets = () => ({ chapters: [], tags: [], sources: [], points: [], counts: { untagged: 0 } });
    const m = await mountApp();
    await click(m.container.querySelector("[data-entry=tags]"));
    await settle();
    expect(m.container.querySelector(".kv-banner-untagged")).toBeNull();
    expect(m.container.querySelector(".kv-tag-list")?.textContent).toBe("暂无标签");
    await m.unmount();
  });

  it("the import menu lists its five entries, all enabled: a new question opens its dialog, picking files the file dialog", async () => {
    const m = await mountApp();
    const before = calls().length;
    await click(m.container.querySelector(".kv-import-trigger"));
    const menu = m.container.querySelector(".kv-import-menu")!;
    const items = [...menu.querySelectorAll("[role=menuitem]")] as HTMLButtonElement[];
    expect(items.map((b) => [b.textContent, b.disabled, b.title])).toEqual([
      ["新建题目", false, ""],
      ...["选择文件", "粘贴网址", "协议代码录题", "导入题目包"].map((label) => [label, false, ""]),
    ]);
    expect(menu.querySelector(".kv-import-reason")).toBeNull();
    expect(calls().length).toBe(before);
    // Picking files asks for several files of the importable kinds; cancelled, nothing is called.
    vi.mocked(backend.openDialog).mockClear();
    await click(items[1]);
    await settle();
    expect(vi.mocked(backend.openDialog).mock.calls).toEqual([
      [{ multiple: true, title: "选择要导入的文件", filters: [{ name: "可导入的文件", extensions: ["xlsx", "docx", "txt", "md", "tex", "kvq", "pdf", "png", "jpg", "jpeg"] }] }],
    ]);
    expect(calls().length).toBe(before);
    await click(m.container.querySelector(".kv-import-trigger"));
    await click(m.container.querySelector("[data-import=new-question]"));
    expect(m.container.querySelector(".kv-new-question")).not.toBeNull();
    expect(calls().length).toBe(before);
    // Escape cancels the dialog (nothing was staged, so nothing is discarded).
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(m.container.querySelector(".kv-new-question")).toBeNull();
    expect(calls().length).toBe(before);
    await click(m.container.querySelector(".kv-import-trigger"));
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(m.container.querySelector(".kv-import-menu")).toBeNull();
    // The web address and the block text open their dialogs; Escape closes each (nothing typed).
    for (const [entry, dialog] of [["paste-url", ".kv-web-import"], ["protocol", ".kv-protocol-import"]]) {
      await click(m.container.querySelector(".kv-import-trigger"));
      await click(m.container.querySelector(`.kv-import-menu [data-import="${entry}"]`));
      expect(m.container.querySelector(dialog)).not.toBeNull();
      await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
      expect(m.container.querySelector(dialog)).toBeNull();
    }
    expect(calls().length).toBe(before);
    await m.unmount();
  });

  it("in a plain browser the import entries need the desktop program", async () => {
    vi.mocked(backend.isShell).mockReturnValue(false);
    try {
      const m = await mountApp();
      await click(m.container.querySelector(".kv-import-trigger"));
      const items = [...m.container.querySelectorAll(".kv-import-menu [role=menuitem]")] as HTMLButtonElement[];
      expect(items.map((b) => [b.disabled, b.title])).toEqual(items.map(() => [true, "请在桌面端打开题库后导入"]));
      expect(items).toHaveLength(5);
      await m.unmount();
    } finally {
      vi.mocked(backend.isShell).mockReturnValue(true);
    }
  });

  it("a folder dropped on the tree's header moves to the top level; a top-level folder or a question there does nothing", async () => {
    const folders = [{ id: "f1", name: "期中复习", items: [], children: [{ id: "f1a", name: "函数", items: [], children: [] }] }];
    handlers.folder_tree = () => tree(folders);
    handlers.folder_move = () => tree(folders);
    const m = await mountApp();
    const top = () => m.container.querySelector(".kv-folder-top");
    await drag(m.container.querySelector("[data-folder-id=f1a]"), top());
    await settle();
    expect(callsOf("folder_move").map((c) => c.args)).toEqual([{ library: "/lib", id: "f1a", newParentId: null }]);
    await drag(m.container.querySelector("[data-folder-id=f1]"), top());
    await drag(m.container.querySelector("[data-qid=q1]"), top());
    await settle();
    expect(callsOf("folder_move")).toHaveLength(1);
    expect(callsOf("folder_add_question")).toHaveLength(0);
    await m.unmount();
  });
});

describe("sheets outside the wide class", () => {
  const resize = (width: number) =>
    act(async () => {
      (window as unknown as { happyDOM: { setViewport(v: { width: number; height: number }): void } }).happyDOM.setViewport({ width, height: 800 });
      window.dispatchEvent(new Event("resize"));
    });
  beforeEach(() => localStorage.setItem("kv-libpath-history", JSON.stringify(["/lib"])));
  afterEach(() => resize(1024));

  it("narrow: the sidebar toggle opens the left sheet (280 px), a selected question the right one (420 px); Escape and the wide class close them", async () => {
    await resize(700);
    const m = await mountApp();
    const left = () => m.container.querySelector(".kv-sheet-left") as HTMLElement | null;
    const right = () => m.container.querySelector(".kv-sheet-right") as HTMLElement | null;
    // The collapsed pane draws no sidebar; no sheet is open at the start.
    expect(m.container.querySelector(".kv-panes .kv-sidebar")).toBeNull();
    expect(left()).toBeNull();
    await click(m.container.querySelector(".kv-toggle-sidebar"));
    expect(left()?.style.width).toBe("280px");
    expect(left()?.getAttribute("aria-label")).toBe("侧栏");
    expect(m.container.querySelector(".kv-toggle-sidebar")?.getAttribute("aria-expanded")).toBe("true");
    // The sheet is the sidebar itself.
    await click(left()!.querySelector("[data-entry=unchaptered]"));
    await settle();
    expect((callsOf("search").at(-1)!.args.query as { selKind: string }).selKind).toBe("unchaptered");
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(left()).toBeNull();

    await click(m.container.querySelector("[data-qid=q3]"));
    expect(right()?.style.width).toBe("420px");
    expect(right()?.getAttribute("aria-label")).toBe("题目详情");
    expect(right()?.textContent).toContain("q3");
    // The backdrop closes it.
    await click(m.container.querySelector(".kv-sheet-backdrop"));
    expect(right()).toBeNull();

    // (The unchaptered list holds q3 alone.)
    await click(m.container.querySelector("[data-qid=q3]"));
    await click(m.container.querySelector(".kv-toggle-sidebar"));
    expect([left() !== null, right() !== null]).toEqual([true, true]);
    await resize(1280);
    expect([left(), right(), m.container.querySelector(".kv-sheet-backdrop")]).toEqual([null, null, null]);
    await m.unmount();
  });

  it("wide: selecting a question opens no sheet", async () => {
    await resize(1280);
    const m = await mountApp();
    await click(m.container.querySelector("[data-qid=q2]"));
    expect(m.container.querySelector(".kv-sheet")).toBeNull();
    expect(m.container.querySelector(".kv-panes .kv-inspector")?.textContent).toContain("q2");
    await m.unmount();
  });
});

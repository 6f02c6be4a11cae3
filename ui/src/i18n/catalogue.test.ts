import { afterEach, describe, expect, it, vi } from "vitest";
import allKeys from "./allKeys.fixture.json";
import quoted from "./quotedTexts.fixture.json";
import { createCatalogue, NAMESPACES, RESOURCES, translate, hasText } from "./catalogue";

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === "object") for (const [kk, vv] of flatten(v, key)) out.set(kk, vv);
    else out.set(key, v);
  }
  return out;
}

const PLURAL_SUFFIX = /_(one|other)$/;

// The English texts with a singular and a plural form.
const EN_PLURALS = [
  "ai:providerKeys.multiKeyHint", "ai:toast.keyPoolPingOk", "ai:toast.keyPoolPingPartial", "ai:toast.keysSaved",
  "common:trend.a11yLabel", "editor:answer.materialCount", "exam:composer.archivedExports",
  "exam:composer.itemsAndScore", "exam:composer.otherDrafts", "exam:composer.statsGroups",
  "exam:composer.statsItemsInBasket", "exam:groupsEditor.groupCountLabel", "exam:groupsEditor.itemCountLabel",
  "exam:paper.pageCount", "import:batchConfirm.importedCount", "import:batchConfirm.pendingCount",
  "import:dropzone.stagedToast", "import:dropzone.stagedToastAllRaw", "import:excelWizard.askNextSheet",
  "import:excelWizard.columnCount", "import:excelWizard.confirmStructured", "import:excelWizard.confirmWithRaw",
  "import:excelWizard.stagedToast", "import:excelWizard.stagedToastWithRaw", "import:inbox.duplicateCount",
  "import:inbox.duplicatesAriaLabel", "import:inbox.noMatchHint", "import:inbox.retryCountSuffix",
  "import:inbox.startReview", "import:inbox.timeDaysAgo", "import:inbox.timeHoursAgo", "import:inbox.timeMinutesAgo",
  "import:reviewRun.newItemsHint", "import:reviewRun.restartSkipped", "library:cloudSync.deleteConfirmMore",
  "library:invalidUtf8.description", "library:migrateCompleted", "library:recentlyDeleted.detectedToast",
  "library:sync.mergeDialog.changeCount", "settings:wechat.subscriptionStatus",
];
// The Chinese texts that have both forms too (with the same text).
const ZH_PLURALS = ["library:cloudSync.deleteConfirmMore", "exam:paper.pageCount", "settings:wechat.subscriptionStatus"];

// Per namespace and language: the keys with their plural endings folded, and the plural keys.
function shape(lang: "zh-CN" | "en", ns: string) {
  const flat = flatten((RESOURCES[lang] as unknown as Record<string, Tree>)[ns]);
  const keys = new Set<string>();
  const plurals = new Map<string, Set<string>>();
  for (const k of flat.keys()) {
    const m = PLURAL_SUFFIX.exec(k);
    const base = m ? k.slice(0, m.index) : k;
    keys.add(base);
    if (m) {
      if (!plurals.has(base)) plurals.set(base, new Set());
      plurals.get(base)!.add(m[1]);
    }
  }
  return { flat, keys, plurals };
}

describe("the catalogue's keys", () => {
  const fixture = allKeys as Record<string, string[]>;

  it("has the ten namespaces and 2,043 keys", () => {
    expect(Object.keys(fixture).sort()).toEqual([...NAMESPACES].sort());
    const counts = Object.fromEntries(Object.entries(fixture).map(([ns, ks]) => [ns, ks.length]));
    expect(counts).toEqual({
      common: 178, errors: 95, auth: 7, library: 340, editor: 162,
      import: 330, exam: 273, settings: 487, ai: 161, SharedTerms: 10,
    });
    expect(Object.values(counts).reduce((a, b) => a + b, 0)).toBe(2043);
  });

  for (const lang of ["zh-CN", "en"] as const) {
    it.each([...NAMESPACES])(`${lang} %s has exactly the listed keys`, (ns) => {
      const { keys } = shape(lang, ns);
      expect([...keys].sort()).toEqual([...fixture[ns]].sort());
    });

    it(`${lang} has no empty or non-text value`, () => {
      const bad: string[] = [];
      for (const ns of NAMESPACES) {
        for (const [k, v] of shape(lang, ns).flat) if (typeof v !== "string" || v.trim() === "") bad.push(`${ns}:${k}`);
      }
      expect(bad).toEqual([]);
    });
  }

  it.each([
    ["en", EN_PLURALS],
    ["zh-CN", ZH_PLURALS],
  ] as const)("%s has both plural forms exactly for the listed keys, and no bare key beside them", (lang, listed) => {
    const found: string[] = [];
    for (const ns of NAMESPACES) {
      const { flat, plurals } = shape(lang, ns);
      for (const [base, forms] of plurals) {
        expect([...forms].sort(), `${ns}:${base}`).toEqual(["one", "other"]);
        expect(flat.has(base), `${ns}:${base} also bare`).toBe(false);
        found.push(`${ns}:${base}`);
      }
    }
    expect(found.sort()).toEqual([...listed].sort());
  });

  it("the three Chinese pairs carry one text in both forms", () => {
    for (const ref of ZH_PLURALS) {
      const [ns, key] = ref.split(":");
      const { flat } = shape("zh-CN", ns);
      expect(flat.get(`${key}_one`), ref).toBe(flat.get(`${key}_other`));
    }
  });
});

describe("quoted texts", () => {
  it.each(quoted as [string, string, string][])("%s", (ref, zh, en) => {
    const [ns, key] = ref.split(":");
    expect(shape("zh-CN", ns).flat.get(key)).toBe(zh);
    expect(shape("en", ns).flat.get(key)).toBe(en);
  });

  it("the sample covers the whole errors namespace", () => {
    const errorsQuoted = (quoted as [string][]).filter(([r]) => r.startsWith("errors:")).length;
    expect(errorsQuoted).toBe(82);
  });
});

describe("lookups", () => {
  afterEach(() => vi.restoreAllMocks());

  it("the English plural follows count: 1 gives the singular, 0 and 2 the plural", async () => {
    const i18n = await createCatalogue("en");
    for (const ref of EN_PLURALS) {
      const [ns, key] = ref.split(":");
      const flat = shape("en", ns).flat;
      const one = flat.get(`${key}_one`) as string;
      const other = flat.get(`${key}_other`) as string;
      expect(one, ref).not.toBe(other);
      const fill = (t: string, n: number) =>
        t.replace(/\{\{count\}\}/g, String(n)).replace(/\{\{\w+\}\}/g, "X");
      for (const [n, text] of [[1, one], [0, other], [2, other], [17, other]] as const) {
        expect(translate(i18n, ref, { count: n, ok: "X", score: "X" }), `${ref} count ${n}`).toBe(fill(text, n));
      }
    }
  });

  it.each([
    ["library:cloudSync.deleteConfirmMore", 1, "以及另外 1 道题目"],
    ["exam:paper.pageCount", 2, "共 2 页"],
    ["settings:wechat.subscriptionStatus", 0, "已订阅 0 类通知"],
    ["import:inbox.timeDaysAgo", 1, "1 天前"],
    ["import:inbox.timeDaysAgo", 3, "3 天前"],
    ["errors:ui.notificationsCount", 5, "错误通知 5"],
  ])("Chinese %s with count %i", async (key, count, want) => {
    const i18n = await createCatalogue("zh-CN");
    expect(translate(i18n, key, { count })).toBe(want);
  });

  it("reads the default namespace without a prefix and another one with it", async () => {
    const i18n = await createCatalogue("zh-CN");
    expect(translate(i18n, "action.retry")).toBe("重试");
    expect(translate(i18n, "errors:cmd.io")).toBe("操作失败，请检查路径或权限");
    expect(translate(i18n, "SharedTerms:knowledgePoint")).toBe("知识点");
    await i18n.changeLanguage("en");
    expect(translate(i18n, "action.confirm")).toBe("OK");
  });

  it("fills placeholders without escaping", async () => {
    const i18n = await createCatalogue("en");
    expect(translate(i18n, "errors:panic", { message: `<b>a & "b"</b>` })).toBe(
      `The app hit an unexpected error: <b>a & "b"</b>`,
    );
  });

  it("a missing key warns and shows the key, or the default text given", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const i18n = await createCatalogue("zh-CN");
    expect(translate(i18n, "errors:no.such")).toBe("no.such");
    expect(warn).toHaveBeenCalledWith("[i18n] missing key: no.such");
    expect(translate(i18n, "nothing.here", { defaultValue: "备用" })).toBe("备用");
    expect(hasText(i18n, "errors:no.such")).toBe(false);
    expect(hasText(i18n, "errors:cmd.io")).toBe(true);
  });

  it.each([
    ["an empty text", ""],
    ["a null text", null],
  ])("%s in Chinese is taken from English, and missing in both shows the key", async (_, value) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const i18n = await createCatalogue("zh-CN");
    i18n.addResource("zh-CN", "common", "action.retry", value as string);
    expect(translate(i18n, "action.retry")).toBe("Retry");
    expect(warn).not.toHaveBeenCalled();
    i18n.addResource("en", "common", "action.retry", value as string);
    expect(translate(i18n, "action.retry")).toBe("action.retry");
    expect(hasText(i18n, "action.retry")).toBe(false);
    expect(warn).toHaveBeenCalledWith("[i18n] missing key: action.retry");
  });

  it("a key only English has is shown in English", async () => {
    const i18n = await createCatalogue("zh-CN");
    i18n.addResource("en", "library", "onlyEnglish", "Only English");
    expect(translate(i18n, "library:onlyEnglish")).toBe("Only English");
  });
});

import { describe, expect, it } from "vitest";
import type { RecoverableDeletion } from "../ipc/generated/commands";
import { FakeBackend } from "../ipc/testing/fakeInvoke";
import { settle } from "../ipc/testing/fakeShell";
import { RecentlyDeletedController } from "./recentlyDeleted";

const del = (id: string): RecoverableDeletion => ({ id, rel: `items/${id}.q/source.kvq`, preview: `题干 ${id}` });

function make(opts: { refuseRestore?: string } = {}) {
  const listed = { current: [del("a"), del("b")] };
  const back = new FakeBackend({
    list_recoverable_deletions: () => listed.current,
    restore_from_backup: ({ id }) => {
      if (opts.refuseRestore) throw { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: opts.refuseRestore, context: null };
      listed.current = listed.current.filter((d) => d.id !== id);
      return null;
    },
    dismiss_deletion: ({ id }) => ((listed.current = listed.current.filter((d) => d.id !== id)), null),
  });
  const toasts: string[] = [];
  let changed = 0;
  const c = new RecentlyDeletedController({ invoke: back.invoke, toast: (x) => toasts.push(`${x.level} ${x.text}`), t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k), onLibraryChanged: () => void changed++ });
  return { c, back, listed, toasts, changed: () => changed };
}

describe("RecentlyDeletedController", () => {
  it("tells how many deletions a read found that this library's reads had not seen", async () => {
    const h = make();
    h.c.show();
    await settle();
    expect(h.c.state()).toMatchObject({ open: true, items: [del("a"), del("b")] });
    h.listed.current = [del("a"), del("b"), del("c")];
    await h.c.load();
    await h.c.load();
    h.c.setLibrary();
    expect(h.c.state().items).toBeNull();
    await h.c.load();
    expect(h.toasts).toEqual([
      'info library:recentlyDeleted.detectedToast {"count":2}',
      'info library:recentlyDeleted.detectedToast {"count":1}',
      'info library:recentlyDeleted.detectedToast {"count":3}',
    ]);
  });

  it("a restore puts the question back, tells the workspace and reads the list again; a dismissal is for good", async () => {
    const h = make();
    await h.c.load();
    await h.c.restore(del("a"));
    await h.c.dismiss(del("b"));
    expect(h.back.calls.slice(1)).toEqual([
      ["restore_from_backup", { id: "a" }],
      ["list_recoverable_deletions", {}],
      ["dismiss_deletion", { id: "b", permanent: true }],
      ["list_recoverable_deletions", {}],
    ]);
    expect(h.changed()).toBe(1);
    expect(h.c.state()).toMatchObject({ items: [], busy: null });
    expect(h.toasts.slice(1)).toEqual(['success library:recentlyDeleted.restoredToast {"count":1}', "success library:recentlyDeleted.dismissedToast"]);
  });

  it("a refused restore says why, changes nothing and frees the buttons", async () => {
    const h = make({ refuseRestore: "备份不存在" });
    await h.c.load();
    const busy: (string | null)[] = [];
    h.c.subscribe(() => busy.push(h.c.state().busy));
    await h.c.restore(del("a"));
    expect(busy[0]).toBe("a");
    expect(h.c.state()).toMatchObject({ items: [del("a"), del("b")], busy: null });
    expect(h.changed()).toBe(0);
    expect(h.toasts.at(-1)).toBe('error library:recentlyDeleted.restoreFailed {"error":"备份不存在"}');
  });
});

// The basket of questions for a paper: an ordered list of question ids per library, kept in
// local storage ("kv-basket-by-library", keyed by the library's path; a plain browser has one
// list, "kv-basket"). Every view of one library sees the same list: writes go through one
// store that tells its subscribers.
//
//   const basket = useBasket(libPath);
//   basket.toggle("q-1");            // in or out, keeping the order of the others
//   await exportBasket(deps, libPath, basket.ids);   // a .kvpack of exactly these ids
import { useCallback, useMemo, useSyncExternalStore } from "react";
import { isStringList, KEYS, pageStorage, readJson, type Store } from "../shared/storage";
import type { Invoke } from "../ipc/commands";
import { log } from "../ipc/invoke";
import { getShell } from "../ipc/shell";

export const PACK_EXTENSION = "kvpack";

type Scoped = Record<string, unknown>;
const isScoped = (v: unknown): v is Scoped => typeof v === "object" && v !== null && !Array.isArray(v);

function idsOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const id of v) if (typeof id === "string" && id !== "" && !out.includes(id)) out.push(id);
  return out;
}

/** The basket of `libPath` (the browser's single list when `perLibrary` is false). */
export function readBasket(store: Store | undefined, libPath: string, perLibrary: boolean): string[] {
  if (!perLibrary) return idsOf(readJson(store, KEYS.basket, [], isStringList));
  return idsOf(readJson(store, KEYS.basketByLibrary, {} as Scoped, isScoped)[libPath]);
}

/**
 * Stores the basket of `libPath`; the other libraries' baskets stay as they are. A refused
 * write is logged and reported as false, so the list the screen shows is never silently lost.
 */
export function writeBasket(store: Store | undefined, libPath: string, perLibrary: boolean, ids: readonly string[]): boolean {
  const key = perLibrary ? KEYS.basketByLibrary : KEYS.basket;
  try {
    if (!store) throw new Error("local storage unavailable");
    if (perLibrary) {
      const all = readJson(store, KEYS.basketByLibrary, {} as Scoped, isScoped);
      store.setItem(key, JSON.stringify({ ...all, [libPath]: [...ids] }));
    } else {
      store.setItem(key, JSON.stringify([...ids]));
    }
    return true;
  } catch (error) {
    log("warn", "persist scoped store failed", { error: error instanceof Error ? error.message : String(error), key });
    return false;
  }
}

/** The list with `id` at its end (unchanged when it is in already). */
export const withQuestion = (ids: readonly string[], id: string): string[] => (ids.includes(id) ? [...ids] : [...ids, id]);
export const withoutQuestion = (ids: readonly string[], id: string): string[] => ids.filter((x) => x !== id);
export const toggledQuestion = (ids: readonly string[], id: string): string[] => (ids.includes(id) ? withoutQuestion(ids, id) : withQuestion(ids, id));

/** One page's baskets: reads once per library, writes through, and tells the views. */
export class BasketStore {
  private readonly cache = new Map<string, string[]>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly store: () => Store | undefined,
    private readonly perLibrary: () => boolean,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The same array until the basket changes (a snapshot for `useSyncExternalStore`). */
  ids(libPath: string): string[] {
    let ids = this.cache.get(libPath);
    if (!ids) {
      ids = readBasket(this.store(), libPath, this.perLibrary());
      this.cache.set(libPath, ids);
    }
    return ids;
  }

  set(libPath: string, ids: string[]): void {
    this.cache.set(libPath, ids);
    writeBasket(this.store(), libPath, this.perLibrary(), ids);
    for (const l of [...this.listeners]) l();
  }

  update(libPath: string, change: (ids: readonly string[]) => string[]): void {
    this.set(libPath, change(this.ids(libPath)));
  }

  /** Forgets what was read (another page may have written the store). */
  reload(): void {
    this.cache.clear();
    for (const l of [...this.listeners]) l();
  }
}

let pageBaskets: BasketStore | undefined;

/** The page's basket store; inside the window shell one list per library, else one list. */
export function basketStore(): BasketStore {
  pageBaskets ??= new BasketStore(pageStorage, () => getShell().present);
  return pageBaskets;
}

/** Replaces the page's store (tests). */
export function setBasketStore(store: BasketStore | undefined): void {
  pageBaskets = store;
}

export interface Basket {
  ids: string[];
  has(id: string): boolean;
  add(id: string): void;
  remove(id: string): void;
  toggle(id: string): void;
  clear(): void;
}

/** The basket of one library, as a React state shared by every view of that library. */
export function useBasket(libPath: string, store: BasketStore = basketStore()): Basket {
  const ids = useSyncExternalStore(store.subscribe, () => store.ids(libPath));
  const update = useCallback((change: (ids: readonly string[]) => string[]) => store.update(libPath, change), [store, libPath]);
  return useMemo(
    () => ({
      ids,
      has: (id: string) => ids.includes(id),
      add: (id: string) => update((l) => withQuestion(l, id)),
      remove: (id: string) => update((l) => withoutQuestion(l, id)),
      toggle: (id: string) => update((l) => toggledQuestion(l, id)),
      clear: () => update(() => []),
    }),
    [ids, update],
  );
}

/**
 * Drops from the basket of `libPath` the questions the library no longer holds (deleted on
 * another device and pulled, or removed by any other way), keeping the order of the rest and
 * whatever was added while the library was asked. Whether the library could be asked: when it
 * cannot (no index loaded yet), the basket stays as it is.
 */
export async function pruneBasket(invoke: Invoke, store: BasketStore, libPath: string): Promise<boolean> {
  const asked = store.ids(libPath);
  if (asked.length === 0) return true;
  let found: Set<string>;
  try {
    const reply = await invoke("get_questions", { ids: [...asked] });
    found = new Set(reply.map((q) => q.qid));
  } catch (error) {
    log("warn", "basket check failed", { error: error instanceof Error ? error.message : String(error) });
    return false;
  }
  const gone = new Set(asked.filter((id) => !found.has(id)));
  if (gone.size > 0) store.update(libPath, (ids) => ids.filter((id) => !gone.has(id)));
  return true;
}

/** The pack's suggested file name: the library's folder name without ".library". */
export function basketPackName(libPath: string): string {
  const base = libPath.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";
  const name = base.replace(/\.library$/i, "").replace(/[\\/:*?"<>|]/g, "_").trim();
  return `${name || "basket"}.${PACK_EXTENSION}`;
}

export interface ExportDeps {
  chooseSavePath(opts: { defaultPath?: string; filters?: { name: string; extensions: string[] }[] }): Promise<string | null>;
  invoke: Invoke;
}

/**
 * Writes a .kvpack of exactly `ids` (in the basket's order) to a path the user chooses; the
 * written path, or null when the dialog was cancelled. An empty basket asks for no path: the
 * exporter refuses a pack without questions.
 */
export async function exportBasket(deps: ExportDeps, libPath: string, ids: readonly string[], filterName: string): Promise<string | null> {
  if (ids.length === 0) return null;
  const outPath = await deps.chooseSavePath({ defaultPath: basketPackName(libPath), filters: [{ name: filterName, extensions: [PACK_EXTENSION] }] });
  if (!outPath) return null;
  const reply = await deps.invoke("export_library", { library: libPath, questionIds: [...ids], outPath });
  return typeof reply?.out_path === "string" ? reply.out_path : outPath;
}

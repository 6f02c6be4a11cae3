// The interface's trash: ids the user set aside, kept per library path under one storage key.
// Trashing never touches a file; trashed ids are left out of every query, and the trash
// selection lists exactly them.
//
//   const ids = readTrash(store, path);          // this library's trashed ids
//   writeTrash(store, path, toggleTrash(ids, id));
//
// An older build kept one flat list for every library, so an id trashed in one library hid a
// question of the same id in another. Such a list is handed to the library that reads it
// first (the one open when the new build starts) and written back in the per-library form.
import { isStringList, KEYS, readLoose, writeJson, type Store } from "../shared/storage";

type ByLibrary = Record<string, string[]>;

function byLibrary(v: unknown): ByLibrary {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
  const out: ByLibrary = {};
  for (const [path, ids] of Object.entries(v as Record<string, unknown>)) if (isStringList(ids)) out[path] = ids;
  return out;
}

/** The trashed ids of the library at `path`; an old flat list becomes this library's. */
export function readTrash(store: Store | undefined, path: string): string[] {
  const stored = readLoose(store, KEYS.trash);
  if (Array.isArray(stored)) {
    const ids = isStringList(stored) ? [...new Set(stored)] : [];
    if (path !== "") writeJson(store, KEYS.trash, { [path]: ids });
    return ids;
  }
  return byLibrary(stored)[path] ?? [];
}

/** Stores the trashed ids of the library at `path`, the other libraries' lists unchanged. */
export function writeTrash(store: Store | undefined, path: string, ids: readonly string[]): boolean {
  if (path === "") return false;
  const all = byLibrary(readLoose(store, KEYS.trash));
  const next: ByLibrary = { ...all, [path]: [...new Set(ids)] };
  if (ids.length === 0) delete next[path];
  return writeJson(store, KEYS.trash, next);
}

/** The list with `id` trashed (appended) or, when it was trashed, restored (removed). */
export function toggleTrash(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

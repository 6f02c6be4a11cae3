// The toolbar's conflict button with its dialogs (a text conflict with its line diff and a
// choice per change, an asset conflict, a question-folder conflict) and the recently deleted
// questions. The button shows only while something is to resolve; resolving one reads the
// lists again and tells the workspace that the library changed.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Invoke } from "../ipc/commands";
import type { AssetConflict, CloudConflict, DirConflict, RecoverableDeletion } from "../ipc/generated/commands";
import { cloudChoiceRefusal, type CloudChoice } from "./cloudConflict";
import { errorDetail } from "../i18n/errorText";
import { notifications } from "../shared/backend";
import { notifyScene } from "../shared/notifications";
import { pageStorage } from "../shared/storage";
import { useToasts } from "../shared/toasts";
import { ConflictPoll, firstConflict, POLL_MS, total, type ConflictState, type OpenConflict } from "./conflicts";
import { changeCount, conflictHunks, mergedText, type Side } from "./merge";

export interface SyncScreensProps {
  invoke: Invoke;
  libPath: string;
  onLibraryChanged: () => void;
}

export function ConflictButton({ invoke, libPath, onLibraryChanged }: SyncScreensProps) {
  const { t } = useTranslation();
  const tr = useRef(t);
  tr.current = t;
  const [state, setState] = useState<ConflictState>({ local: null, cloud: [] });
  const [open, setOpen] = useState<OpenConflict | null>(null);
  const poll = useMemo(
    () =>
      new ConflictPoll({
        invoke,
        onChange: setState,
        onGrown: (count) => {
          const text = tr.current;
          void notifyScene(pageStorage(), notifications, "updates", { title: text("settings:notifications.sceneConflict"), body: text("settings:notifications.sceneConflictBody", { count }) });
          invoke("wechat_notify_sync_event", { eventType: "sync_event", conflictCount: count }).catch(() => undefined);
        },
      }),
    // A new library starts its own poll.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [invoke, libPath],
  );
  useEffect(() => {
    void poll.refresh().catch(() => undefined);
    const timer = setInterval(() => void poll.refresh().catch(() => undefined), POLL_MS);
    const onFocus = () => void poll.refresh().catch(() => undefined);
    window.addEventListener("focus", onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [poll]);
  const resolved = useCallback(async () => {
    setOpen(null);
    onLibraryChanged();
    await poll.refresh().catch(() => undefined);
  }, [poll, onLibraryChanged]);
  const count = total(state);
  return (
    <>
      {count > 0 && (
        <button type="button" className="kv-sync-conflicts" onClick={() => setOpen(firstConflict(state))}>
          {t("library:syncButton.label")} <span className="kv-sync-badge">{count}</span>
        </button>
      )}
      {open?.kind === "text" && <TextConflictDialog invoke={invoke} entry={open.entry} orphan={open.orphan} onClose={() => setOpen(null)} onResolved={resolved} />}
      {open?.kind === "asset" && <AssetConflictDialog invoke={invoke} entry={open.entry} onClose={() => setOpen(null)} onResolved={resolved} />}
      {open?.kind === "dir" && <DirConflictDialog invoke={invoke} entry={open.entry} onClose={() => setOpen(null)} onResolved={resolved} />}
      {open?.kind === "cloud" && <CloudConflictDialog invoke={invoke} entry={open.entry} onClose={() => setOpen(null)} onResolved={resolved} />}
    </>
  );
}

interface DialogProps<E> {
  invoke: Invoke;
  entry: E;
  onClose: () => void;
  onResolved: () => Promise<void>;
}

function useAct(onResolved: () => Promise<void>) {
  const toasts = useToasts();
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      setBusy(false);
      await onResolved();
    } catch (error) {
      setBusy(false);
      toasts.push({ level: "error", text: errorDetail(error) });
    }
  };
  return { busy, run };
}

function fileName(rel: string): string {
  return rel.split("/").pop() ?? rel;
}

function TextConflictDialog({ invoke, entry, orphan, onClose, onResolved }: DialogProps<DirConflict> & { orphan: boolean }) {
  const { t } = useTranslation();
  const [texts, setTexts] = useState<{ mine: string | null; theirs: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [choices, setChoices] = useState<Side[]>([]);
  const { busy, run } = useAct(onResolved);
  useEffect(() => {
    let live = true;
    invoke("get_conflict", { id: entry.id }).then(
      (r) => {
        if (!live) return;
        setTexts({ mine: r.mine ?? null, theirs: r.theirs });
        setChoices(Array(changeCount(conflictHunks(r.mine ?? "", r.theirs))).fill("mine"));
      },
      (e: unknown) => live && setError(errorDetail(e)),
    );
    return () => {
      live = false;
    };
  }, [invoke, entry.id]);
  const hunks = useMemo(() => (texts && texts.mine !== null ? conflictHunks(texts.mine, texts.theirs) : []), [texts]);
  const name = fileName(entry.canonicalRel ?? entry.copyRel);
  let change = -1;
  return (
    <div className="kv-modal kv-merge-dialog" role="dialog" aria-modal="true" aria-label={t("library:sync.mergeDialog.title", { file: name })}>
      <h3>
        {t("library:sync.mergeDialog.title", { file: name })}
        {orphan && t("library:sync.mergeDialog.orphanSuffix")}
      </h3>
      {error && <p className="kv-dialog-error">{t("library:sync.mergeDialog.loadError", { error })}</p>}
      {!texts && !error && <p>{t("library:sync.mergeDialog.loading")}</p>}
      {texts && (orphan || texts.mine === null) && (
        <>
          <p className="kv-hint">{t("library:sync.mergeDialog.orphanHint")}</p>
          <pre className="kv-merge-theirs">{texts.theirs}</pre>
          <div className="kv-modal-actions">
            <button type="button" className="kv-merge-adopt" disabled={busy} onClick={() => void run(() => invoke("resolve_conflict", { id: entry.id, mergedText: texts.theirs }))}>
              {t("library:sync.mergeDialog.adopt")}
            </button>
            <button type="button" className="kv-merge-delete-copy" disabled={busy} onClick={() => void run(() => invoke("discard_conflict_copy", { id: entry.id }))}>
              {t("library:sync.mergeDialog.deleteCopy")}
            </button>
          </div>
        </>
      )}
      {texts && !orphan && texts.mine !== null && (
        <>
          <p>{choices.length === 0 ? t("library:sync.mergeDialog.empty") : t("library:sync.mergeDialog.changeCount", { count: choices.length })}</p>
          <div className="kv-modal-actions">
            <button type="button" className="kv-merge-all-mine" onClick={() => setChoices(choices.map(() => "mine"))}>
              {t("library:sync.mergeDialog.useAllMine")}
            </button>
            <button type="button" className="kv-merge-all-theirs" onClick={() => setChoices(choices.map(() => "theirs"))}>
              {t("library:sync.mergeDialog.useAllTheirs")}
            </button>
          </div>
          <div className="kv-merge-hunks">
            {hunks.map((h, i) => {
              if (h.kind === "same") return <pre key={i} className="kv-merge-same">{h.text}</pre>;
              const n = ++change;
              return (
                <fieldset key={i} className="kv-merge-change" data-change={n}>
                  <label>
                    <input type="radio" name={`kv-merge-${n}`} value="mine" checked={choices[n] === "mine"} onChange={() => setChoices(choices.map((c, j) => (j === n ? "mine" : c)))} />
                    {t("library:sync.mergeDialog.minePrefix")}
                    <pre className="kv-merge-mine">{h.mine}</pre>
                  </label>
                  <label>
                    <input type="radio" name={`kv-merge-${n}`} value="theirs" checked={choices[n] === "theirs"} onChange={() => setChoices(choices.map((c, j) => (j === n ? "theirs" : c)))} />
                    {t("library:sync.mergeDialog.theirsPrefix")}
                    <pre className="kv-merge-theirs">{h.theirs}</pre>
                  </label>
                </fieldset>
              );
            })}
          </div>
          <div className="kv-modal-actions">
            <button type="button" onClick={onClose}>
              {t("library:sync.mergeDialog.cancel")}
            </button>
            <button type="button" className="kv-merge-done" disabled={busy} onClick={() => void run(() => invoke("resolve_conflict", { id: entry.id, mergedText: mergedText(hunks, choices) }))}>
              {t(busy ? "library:sync.mergeDialog.saving" : "library:sync.mergeDialog.done")}
            </button>
          </div>
        </>
      )}
      {(error || (texts && (orphan || texts.mine === null))) && (
        <button type="button" onClick={onClose}>
          {t("library:sync.mergeDialog.close")}
        </button>
      )}
    </div>
  );
}

function AssetConflictDialog({ invoke, entry, onClose, onResolved }: DialogProps<AssetConflict>) {
  const { t } = useTranslation();
  const { busy, run } = useAct(onResolved);
  const orphan = !entry.canonicalRel;
  return (
    <div className="kv-modal kv-asset-conflict" role="dialog" aria-modal="true" aria-label={t("library:assetConflict.title", { file: entry.fileName })}>
      <h3>
        {t("library:assetConflict.title", { file: entry.fileName })}
        {orphan && t("library:assetConflict.orphanSuffix")}
      </h3>
      {!orphan && (
        <p>
          {t("library:assetConflict.mineHeading")}：{entry.mineSize ?? "?"} B · {t("library:assetConflict.theirsHeading")}：{entry.theirsSize} B
        </p>
      )}
      <div className="kv-modal-actions">
        {orphan ? (
          <>
            <button type="button" className="kv-asset-adopt" disabled={busy} onClick={() => void run(() => invoke("resolve_asset_conflict", { id: entry.id, keep: "theirs" }))}>
              {t("library:assetConflict.adoptAsCanonical")}
            </button>
            <button type="button" className="kv-asset-delete" disabled={busy} onClick={() => void run(() => invoke("discard_conflict_copy", { id: entry.id }))}>
              {t("library:assetConflict.deleteCopy")}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="kv-asset-keep-mine" disabled={busy} onClick={() => void run(() => invoke("resolve_asset_conflict", { id: entry.id, keep: "mine" }))}>
              {t("library:assetConflict.keepMine")}
            </button>
            <button type="button" className="kv-asset-keep-theirs" disabled={busy} onClick={() => void run(() => invoke("resolve_asset_conflict", { id: entry.id, keep: "theirs" }))}>
              {t("library:assetConflict.keepTheirs")}
            </button>
          </>
        )}
        <button type="button" onClick={onClose}>
          {t("library:assetConflict.close")}
        </button>
      </div>
    </div>
  );
}

function DirConflictDialog({ invoke, entry, onClose, onResolved }: DialogProps<DirConflict>) {
  const { t } = useTranslation();
  const { busy, run } = useAct(onResolved);
  const orphan = !entry.canonicalRel;
  return (
    <div className="kv-modal kv-dir-conflict" role="dialog" aria-modal="true" aria-label={t("library:dirConflict.title", { dir: entry.baseName })}>
      <h3>
        {t("library:dirConflict.title", { dir: entry.baseName })}
        {orphan && t("library:dirConflict.orphanSuffix")}
      </h3>
      <p className="kv-hint">{t("library:dirConflict.hint")}</p>
      <p>
        {t("library:dirConflict.copyHeading")}：<code>{entry.copyRel}</code>
      </p>
      {entry.canonicalRel && (
        <p>
          {t("library:dirConflict.canonicalHeading")}：<code>{entry.canonicalRel}</code>
        </p>
      )}
      <div className="kv-modal-actions">
        {orphan ? (
          <>
            <button type="button" className="kv-dir-adopt" disabled={busy} onClick={() => void run(() => invoke("resolve_dir_conflict", { id: entry.id, keep: "copy" }))}>
              {t("library:dirConflict.adoptAsCanonical")}
            </button>
            <button type="button" className="kv-dir-delete" disabled={busy} onClick={() => void run(() => invoke("discard_conflict_copy", { id: entry.id }))}>
              {t("library:dirConflict.deleteCopy")}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="kv-dir-keep-canonical" disabled={busy} onClick={() => void run(() => invoke("resolve_dir_conflict", { id: entry.id, keep: "canonical" }))}>
              {t("library:dirConflict.keepCanonical")}
            </button>
            <button type="button" className="kv-dir-keep-copy" disabled={busy} onClick={() => void run(() => invoke("resolve_dir_conflict", { id: entry.id, keep: "copy" }))}>
              {t("library:dirConflict.keepCopy")}
            </button>
          </>
        )}
        <button type="button" onClick={onClose}>
          {t("library:dirConflict.close")}
        </button>
      </div>
    </div>
  );
}

/** A conflict the cloud pull left: the local and cloud versions with the line diff between them,
 *  and the automatic merge; the merge cannot be taken while it still holds conflict markers. */
function CloudConflictDialog({ invoke, entry, onClose, onResolved }: DialogProps<CloudConflict>) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const { busy, run } = useAct(onResolved);
  const hunks = useMemo(() => (entry.theirs != null ? conflictHunks(entry.mine ?? "", entry.theirs) : []), [entry]);
  const choose = (choice: CloudChoice) => {
    const refusal = cloudChoiceRefusal(entry, choice);
    if (refusal) {
      toasts.push({ level: "error", text: t(refusal) });
      return;
    }
    void run(async () => {
      await invoke("cloud_sync_resolve_conflict", { cloudUuid: entry.cloudUuid, choice });
      toasts.push({ level: "success", text: t("library:cloudSync.cloudConflictResolved") });
    });
  };
  const id = entry.localQid ?? entry.cloudUuid;
  return (
    <div className="kv-modal kv-cloud-conflict" role="dialog" aria-modal="true" aria-label={t("library:cloudSync.cloudConflictTitle", { id })}>
      <h3>{t("library:cloudSync.cloudConflictTitle", { id })}</h3>
      {entry.theirs == null ? (
        <>
          <h4>{t("library:cloudSync.cloudConflictMine")}</h4>
          <pre className="kv-cloud-mine">{entry.mine ?? ""}</pre>
          <p className="kv-cloud-no-theirs">{t("library:cloudSync.cloudConflictNoTheirs")}</p>
        </>
      ) : (
        <div className="kv-cloud-diff">
          {hunks.map((h, i) =>
            h.kind === "same" ? (
              <pre key={i} className="kv-merge-same">
                {h.text}
              </pre>
            ) : (
              <div key={i} className="kv-cloud-change">
                <div>
                  <h4>{t("library:cloudSync.cloudConflictMine")}</h4>
                  <pre className="kv-cloud-change-mine">{h.mine}</pre>
                </div>
                <div>
                  <h4>{t("library:cloudSync.cloudConflictTheirs")}</h4>
                  <pre className="kv-cloud-change-theirs">{h.theirs}</pre>
                </div>
              </div>
            ),
          )}
        </div>
      )}
      <h4>{t("library:cloudSync.cloudConflictMerged")}</h4>
      <pre className="kv-cloud-merged">{entry.merged ?? ""}</pre>
      <div className="kv-modal-actions">
        <button type="button" className="kv-cloud-keep-mine" disabled={busy} onClick={() => choose("mine")}>
          {t("library:cloudSync.cloudConflictResolveMine")}
        </button>
        <button type="button" className="kv-cloud-take-theirs" disabled={busy || entry.theirs == null} onClick={() => choose("theirs")}>
          {t("library:cloudSync.cloudConflictResolveTheirs")}
        </button>
        <button type="button" className="kv-cloud-take-merged" disabled={busy} onClick={() => choose("merged")}>
          {t("library:cloudSync.cloudConflictResolveMerged")}
        </button>
        <button type="button" onClick={onClose}>
          {t("library:dirConflict.close")}
        </button>
      </div>
    </div>
  );
}

/** "最近删除": the deletions the index noticed, each restorable or to be ignored for good. */
export function RecentlyDeleted({ invoke, libPath, onLibraryChanged }: SyncScreensProps) {
  const { t } = useTranslation();
  const toasts = useToasts();
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<RecoverableDeletion[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const known = useRef<Set<string> | null>(null);
  const load = useCallback(async () => {
    try {
      const list = await invoke("list_recoverable_deletions");
      const seen = known.current;
      const fresh = seen ? list.filter((d) => !seen.has(d.id)).length : list.length;
      if (fresh > 0) toasts.push({ level: "info", text: t("library:recentlyDeleted.detectedToast", { count: fresh }) });
      known.current = new Set(list.map((d) => d.id));
      setItems(list);
    } catch (error) {
      toasts.push({ level: "error", text: errorDetail(error) });
    }
  }, [invoke, toasts, t]);
  useEffect(() => {
    known.current = null;
    setItems(null);
  }, [libPath]);
  const act = async (d: RecoverableDeletion, what: "restore" | "dismiss") => {
    setBusy(d.id);
    try {
      if (what === "restore") {
        await invoke("restore_from_backup", { id: d.id });
        toasts.push({ level: "success", text: t("library:recentlyDeleted.restoredToast", { count: 1 }) });
        onLibraryChanged();
      } else {
        await invoke("dismiss_deletion", { id: d.id, permanent: true });
        toasts.push({ level: "success", text: t("library:recentlyDeleted.dismissedToast") });
      }
    } catch (error) {
      const key = what === "restore" ? "library:recentlyDeleted.restoreFailed" : "library:recentlyDeleted.dismissFailed";
      toasts.push({ level: "error", text: t(key, { error: errorDetail(error) }) });
    } finally {
      setBusy(null);
    }
    await load();
  };
  return (
    <>
      <button
        type="button"
        className="kv-recently-deleted-trigger"
        onClick={() => {
          setOpen(true);
          void load();
        }}
      >
        {t("library:recentlyDeleted.trigger")}
      </button>
      {open && (
        <div className="kv-modal kv-recently-deleted" role="dialog" aria-modal="true" aria-label={t("library:recentlyDeleted.descriptionSr")}>
          <h3>{t("library:recentlyDeleted.titleWithCount", { count: items?.length ?? 0 })}</h3>
          <p className="kv-hint">{t("library:recentlyDeleted.hint")}</p>
          <ul>
            {(items ?? []).map((d) => (
              <li key={d.id} data-id={d.id}>
                <code>{d.rel}</code>
                <pre className="kv-deleted-preview">{d.preview}</pre>
                <button type="button" className="kv-deleted-restore" disabled={busy !== null} onClick={() => void act(d, "restore")}>
                  {t(busy === d.id ? "library:recentlyDeleted.restoring" : "library:recentlyDeleted.restore")}
                </button>{" "}
                <button type="button" className="kv-deleted-dismiss" disabled={busy !== null} onClick={() => void act(d, "dismiss")}>
                  {t(busy === d.id ? "library:recentlyDeleted.dismissing" : "library:recentlyDeleted.dismissForever")}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" className="kv-recently-deleted-close" onClick={() => setOpen(false)}>
            {t("common:action.close")}
          </button>
        </div>
      )}
    </>
  );
}

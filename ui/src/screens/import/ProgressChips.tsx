// The import's status chips at the bottom right: one follows "import://progress" (saves by hand
// excepted) with the stage's text, then the candidate count or the failure; one follows
// "import://batch-progress" with the file number and its stage. A finished chip goes 4 s later
// or when clicked. When a batch ends, the library's unfinished batches are listed again.
import type { i18n as I18n } from "i18next";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { listenAuthenticated } from "../../shared/backend";
import { ListenerScope, type Payload } from "../../ipc/events";
import { isBatchTerminal, isImportTerminal, listenBatchProgress, listenImportProgress, type BatchProgress, type ImportProgress } from "../../ipc/progress";
import { translate } from "../../i18n/catalogue";
import { importProgressText } from "../../i18n/progressAndHints";
import { reloadUnfinishedBatches } from "./unfinishedBatches";

export interface Chip {
  text: string;
  finished: boolean;
  failed: boolean;
}

/** The import chip after `event`; `last` is the chip shown before (its text stays for stages without one). */
export function importChip(i18n: I18n, event: ImportProgress, last: Chip | undefined): Chip | undefined {
  const text = importProgressText(i18n, event, last?.text);
  if (text === undefined) return undefined;
  return { text, finished: isImportTerminal(event), failed: event.status === "failed" };
}

/** The batch chip after `event`: the file number and, when it has a text, the stage. */
export function batchChip(i18n: I18n, event: BatchProgress, lastStage: string | undefined): { chip: Chip; stage: string | undefined } {
  const total = typeof event.totalFiles === "number" ? event.totalFiles : 0;
  const current = typeof event.fileIndex === "number" ? event.fileIndex + 1 : 0;
  const status = translate(i18n, "import:dropzone.batchProgress.status", { current, total });
  let stage: string | undefined;
  if (event.status === "failed") stage = translate(i18n, "import:dropzone.progress.failed");
  else if (event.stage) stage = importProgressText(i18n, { stage: event.stage }, lastStage);
  else if (event.status === "processing") stage = undefined;
  // A file that is done has no stage left to show.
  else stage = event.status === "done" ? undefined : lastStage;
  return { chip: { text: stage ? `${status} · ${stage}` : status, finished: isBatchTerminal(event), failed: event.status === "failed" }, stage };
}

const listen = (event: string, handler: (payload: Payload) => void) => listenAuthenticated<Payload>(event, handler);

function ChipView({ chip, kind, onDismiss }: { chip: Chip; kind: string; onDismiss: () => void }) {
  return (
    <button
      type="button"
      className={`kv-progress-chip kv-progress-${kind}${chip.finished ? " kv-progress-finished" : ""}${chip.failed ? " kv-progress-failed" : ""}`}
      role="status"
      onClick={() => chip.finished && onDismiss()}
    >
      {chip.text}
    </button>
  );
}

export function ProgressChips({ libPath }: { libPath: string }) {
  const { i18n } = useTranslation();
  const [single, setSingle] = useState<Chip | undefined>();
  const [batch, setBatch] = useState<Chip | undefined>();
  const singleRef = useRef<Chip | undefined>(undefined);
  const batchStage = useRef<string | undefined>(undefined);
  const lib = useRef(libPath);
  lib.current = libPath;

  useEffect(() => {
    const scope = new ListenerScope();
    scope.add(
      listenImportProgress(
        (p) => {
          const next = p ? importChip(i18n, p, singleRef.current) : undefined;
          singleRef.current = next;
          setSingle(next);
        },
        { listen },
      ),
    );
    scope.add(
      listenBatchProgress(
        (p) => {
          if (!p) {
            batchStage.current = undefined;
            setBatch(undefined);
            return;
          }
          const { chip, stage } = batchChip(i18n, p, batchStage.current);
          batchStage.current = stage;
          setBatch(chip);
        },
        (p) => reloadUnfinishedBatches(lib.current, p.batchId),
        { listen },
      ),
    );
    return () => scope.close();
  }, [i18n]);

  if (!single && !batch) return null;
  return (
    <div className="kv-progress-chips">
      {batch && <ChipView chip={batch} kind="batch" onDismiss={() => setBatch(undefined)} />}
      {single && (
        <ChipView
          chip={single}
          kind="import"
          onDismiss={() => {
            singleRef.current = undefined;
            setSingle(undefined);
          }}
        />
      )}
    </div>
  );
}

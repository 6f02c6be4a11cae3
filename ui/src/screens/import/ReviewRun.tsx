// The full-screen review run: the queue of the items to review on the left, the review pane of
// the current item in its wide form, and the keys of the run (Ctrl or Cmd + Enter approve, D
// twice discard, S or space skip, arrows move, Escape leaves). Processed items stay in the queue
// and open read-only. At the end of a round the skipped items can be run again.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../shared/backend";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { blankTexComments, parseQuestion } from "../../model/questionSource";
import { QuestionText } from "../../render/QuestionText";
import { cutSource } from "../../render/questionText";
import { hasCandidate, type InboxItem } from "./inboxModel";
import { failureText, isTyping, ReviewPane, type ReviewPaneHandle } from "./ReviewPane";
import { currentId, outcomeCounts, ReviewRunController, runKeyAction, type ReviewRunDeps, type RunOutcome } from "./reviewRunState";
import "./review.css";
import type { Invoke } from "../../ipc/commands";


/** The heading at the end of a round, the system's own words. */
export const ROUND_DONE = "本轮已处理完";

export interface ReviewRunProps {
  libPath: string;
  /** The items of the run, in the inbox's order; those without a candidate are left out. */
  items: readonly InboxItem[];
  /** The item to begin with (the one the pane showed), else the first. */
  startId?: string;
  onClose(): void;
  invoke?: Invoke;
}

const OUTCOME_KEY: Record<RunOutcome, string> = {
  approved: "import:inbox.approved",
  discarded: "import:inbox.discarded",
  skipped: "import:inbox.skip",
  resplit: "import:inbox.resplit",
};

// A queue entry: the beginning of the candidate's stem on one line, typeset; for a text without
// a question, its first line without META lines and environment markers.
function QueueLabel({ item, fallback }: { item: InboxItem; fallback: string }) {
  const tex = item.candidate?.tex ?? "";
  const stem = parseQuestion(tex).stem.replace(/\s*\n\s*/g, " ").trim();
  const line =
    stem ||
    blankTexComments(tex)
      .replace(/\\(begin|end)\{[a-z*]+\}/g, " ")
      .split("\n")
      .map((l) => l.trim())
      .find((l) => l !== "");
  return line ? <QuestionText tex={cutSource(line, QUEUE_LABEL_CHARS)} inline /> : <>{fallback}</>;
}

const QUEUE_LABEL_CHARS = 40;

export function ReviewRun({ libPath, items, startId, onClose, invoke: given }: ReviewRunProps) {
  const invoke = given ?? invokeCommand;
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const byId = useMemo(() => new Map(items.filter(hasCandidate).map((i) => [i.id, i] as const)), [items]);
  const deps: ReviewRunDeps = { invoke, libPath, toast: toasts.push, t: (k, v) => t(k, v ?? {}), words: (e) => failureText(i18n, e) };
  const c = useController((d: ReviewRunDeps) => new ReviewRunController(d, [...byId.keys()], startId), deps);
  const { run: state, restarting } = useSyncExternalStore(c.subscribe, c.state, c.state);
  const dispatch = c.dispatch;
  const pane = useRef<ReviewPaneHandle | null>(null);
  const id = currentId(state);
  const item = id ? byId.get(id) : undefined;
  const settledOutcome = id ? state.outcomes[id] : undefined;

  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (state.phase !== "ended") return;
    if (state.notice === "restartSkippedGone") toasts.push({ level: "info", text: t("import:reviewRun.restartSkippedGone") });
    closeRef.current();
  }, [state.phase, state.notice, toasts, t]);

  // Escape leaves the run, before any layer beneath it.
  useEffect(() => escapeLayers.register(() => dispatch({ type: "leave" })), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") return; // the escape layers have it
      const action = runKeyAction({ key: e.key, ctrlKey: e.ctrlKey, metaKey: e.metaKey, repeat: e.repeat, typing: isTyping(e.target) }, state);
      if (!action) return;
      e.preventDefault();
      switch (action) {
        case "approve":
          pane.current?.approve();
          break;
        case "armDiscard":
          dispatch({ type: "armDiscard" });
          break;
        case "discard":
          dispatch({ type: "disarm" });
          pane.current?.discard();
          break;
        case "skip":
          pane.current?.skip();
          break;
        case "prev":
          dispatch({ type: "move", delta: -1 });
          break;
        case "next":
          dispatch({ type: "move", delta: 1 });
          break;
        case "leave":
          dispatch({ type: "leave" });
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [state]);

  const counts = outcomeCounts(state);
  const position = id ? state.queue.indexOf(id) + 1 : state.queue.length;
  return (
    <div className="kv-review-run" role="dialog" aria-label={t("import:inbox.openFullscreenReview")}>
      <header className="kv-review-run-top">
        <button type="button" className="kv-review-run-exit" aria-label={t("import:reviewRun.exitAriaLabel")} onClick={() => dispatch({ type: "leave" })}>
          {t("import:reviewRun.back")}
        </button>
        <span className="kv-review-run-progress">{t("import:reviewRun.progress", { current: position, total: state.queue.length })}</span>
        {state.discardArmed && (
          <span className="kv-review-armed" role="status">
            {t("import:reviewRun.discardArmed")}
          </span>
        )}
      </header>
      <div className="kv-review-run-main">
        <ol className="kv-review-queue" aria-label={t("import:reviewRun.queueTitle")}>
          <li className="kv-review-queue-title" aria-hidden>
            <strong>{t("import:reviewRun.queueTitle")}</strong>
          </li>
          {state.queue.map((qid) => {
            const row = byId.get(qid);
            const outcome = state.outcomes[qid];
            return (
              <li key={qid} data-id={qid} data-outcome={outcome} aria-current={qid === id} onClick={() => dispatch({ type: "select", id: qid })}>
                {row ? <QueueLabel item={row} fallback={t("import:reviewRun.untitled")} /> : t("import:reviewRun.untitled")}
                {outcome && <em> · {t(OUTCOME_KEY[outcome])}</em>}
              </li>
            );
          })}
        </ol>
        {state.phase === "roundDone" ? (
          <section className="kv-review-done" role="status">
            <h2>{ROUND_DONE}</h2>
            <p>
              {[
                t("import:reviewRun.summaryApproved", { count: counts.approved }),
                t("import:reviewRun.summaryDiscarded", { count: counts.discarded }),
                t("import:reviewRun.summarySkipped", { count: counts.skipped }),
                t("import:reviewRun.summaryResplit", { count: counts.resplit }),
              ].join(" · ")}
            </p>
            {counts.skipped > 0 && (
              <button type="button" className="kv-review-restart" disabled={restarting} onClick={() => void c.restartSkipped()}>
                {t("import:reviewRun.restartSkipped", { count: counts.skipped })}
              </button>
            )}
            <button type="button" className="kv-review-finish" onClick={() => dispatch({ type: "leave" })}>
              {t("import:reviewRun.back")}
            </button>
          </section>
        ) : item ? (
          <ReviewPane
            key={item.id}
            ref={pane}
            libPath={libPath}
            item={item}
            wide
            readOnly={settledOutcome !== undefined}
            invoke={invoke}
            onSettled={(done, outcome) => dispatch({ type: "settle", id: done.id, outcome })}
          />
        ) : null}
      </div>
      {state.phase !== "roundDone" && (
        <footer className="kv-review-run-keys">
          {t("import:reviewRun.shortcutHint")}
        </footer>
      )}
    </div>
  );
}

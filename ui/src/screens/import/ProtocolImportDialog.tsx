// The block-format import dialog ("协议代码录题"): the prompt to copy for an outside chat model,
// the area the blocks are pasted into, the parse with its faults listed by line, the staging of
// all sources in one call, the retry of the sources that failed, and the question before
// unstaged sources are dropped.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { errorText } from "../../i18n/errorText";
import { copyText } from "../../ipc/facilities";
import { DraftWriteError } from "../../model/draft";
import { BlockMapError, buildSources, COPY_PROMPT, stageSources, type BuiltSources, type ParseError, type StageSource } from "../../model/blockImport";
import { notifyInboxChanged } from "./inboxEvents";
import { announceStaged } from "./staged";
import "./import.css";
import type { Invoke } from "../../ipc/commands";

type T = (key: string, values?: Record<string, unknown>) => string;

const K = "import:protocolImport.";

/** The lines the dialog lists for a parse that found faults. */
export function parseErrorLines(errors: ParseError[], t: T): string[] {
  return errors.map((e) => {
    const message = t(`${K}errors.${e.code}`, e.params);
    return e.line > 0 ? t(`${K}errorAtLine`, { line: e.line, message }) : message;
  });
}

/** The line for a question that could not become a draft (`answer` is the question's answer). */
export function mapErrorLine(built: Extract<BuiltSources, { kind: "mapFailed" }>, answer: string, t: T): string {
  const e = built.error;
  if (e instanceof BlockMapError && e.key !== `${K}mapFailed`) return t(e.key, { index: built.index, letters: e.letters.join("、") });
  const reason = e instanceof DraftWriteError ? t(e.key, e.values) : e instanceof BlockMapError ? answer : e.message;
  return t(`${K}mapFailed`, { index: built.index, error: reason });
}

export interface ProtocolImportDialogProps {
  libPath: string;
  /** The subject currently selected in the library, written into every question. */
  subject: string;
  invoke: Invoke;
  onClose(): void;
}

export function ProtocolImportDialog({ libPath, subject, invoke, onClose }: ProtocolImportDialogProps) {
  const { t, i18n } = useTranslation();
  const toasts = useToasts();
  const [text, setText] = useState("");
  const [problems, setProblems] = useState<string[]>([]);
  // Sources not staged yet (after a failed or partial staging), for the retry.
  const [pending, setPending] = useState<StageSource[]>([]);
  const [written, setWritten] = useState(0);
  const [busy, setBusy] = useState(false);
  const [copyState, setCopyState] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  // Something would be lost by closing: pasted text not staged, or sources that failed.
  const unstaged = pending.length > 0 || (written === 0 && text.trim() !== "");
  const requestClose = () => {
    if (busy) return;
    if (unstaged) setConfirming(true);
    else onClose();
  };
  const closeRef = useRef(requestClose);
  closeRef.current = requestClose;
  useEffect(() => escapeLayers.register(() => closeRef.current()), []);
  useEffect(() => (confirming ? escapeLayers.register(() => setConfirming(false)) : undefined), [confirming]);

  const copy = async () => {
    try {
      await copyText(COPY_PROMPT);
      if (live.current) setCopyState(t(`${K}copied`));
    } catch (e) {
      if (live.current) setCopyState(t(`${K}copyFailed`, { error: e instanceof Error ? e.message : String(e) }));
    }
  };

  const stage = async (sources: StageSource[]) => {
    setBusy(true);
    try {
      const out = await stageSources(invoke, libPath, sources);
      if (!live.current) return;
      const done = sources.length - out.failed.length;
      if (out.failed.length === 0) {
        announceStaged(libPath, out.candidates, t, toasts);
        setPending([]);
        setText("");
        onClose();
        return;
      }
      setPending(out.failed);
      setWritten((w) => w + done);
      toasts.push({ level: "error", text: t(`${K}stageFailed`, { error: out.failures[0]?.error ?? "" }) });
      if (done > 0) notifyInboxChanged(libPath);
    } catch (e) {
      if (!live.current) return;
      setPending(sources);
      toasts.push({ level: "error", text: t(`${K}stageFailed`, { error: errorText(i18n, e) }) });
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const parseAndStage = () => {
    const built = buildSources(text, subject);
    if (built.kind === "parseErrors") {
      setProblems(parseErrorLines(built.errors, t));
      return;
    }
    if (built.kind === "mapFailed") {
      setProblems([mapErrorLine(built, built.answer, t)]);
      return;
    }
    setProblems([]);
    void stage(built.sources);
  };

  // Once part of the text is staged, only the failed sources may go again.
  const partial = written > 0 && pending.length > 0;
  return (
    <div className="kv-modal kv-protocol-import" role="dialog" aria-label={t(`${K}title`)}>
      <h2>{t(`${K}title`)}</h2>
      <p>{t(`${K}description`)}</p>
      <div className="kv-protocol-copy">
        <button type="button" className="kv-protocol-copy-prompt" onClick={() => void copy()}>
          {t(`${K}copyPrompt`)}
        </button>
        {copyState !== null && <span role="status">{copyState}</span>}
      </div>
      <textarea
        className="kv-protocol-text"
        aria-label={t(`${K}placeholder`)}
        placeholder={t(`${K}placeholder`)}
        value={text}
        readOnly={partial || busy}
        onChange={(e) => {
          setText(e.target.value);
          setPending([]);
        }}
      />
      {problems.length > 0 && (
        <ul className="kv-protocol-errors" role="alert">
          {problems.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
      )}
      {partial && (
        <p className="kv-protocol-partial" role="status">
          {t(`${K}partialStaged`, { ok: written, failed: pending.length })}
        </p>
      )}
      <div className="kv-modal-actions">
        <button type="button" className="kv-protocol-close" disabled={busy} onClick={requestClose}>
          {t("common:action.close")}
        </button>
        {pending.length > 0 ? (
          <button type="button" className="kv-protocol-retry" disabled={busy} onClick={() => void stage(pending)}>
            {t(`${K}retry`)}
          </button>
        ) : (
          <button type="button" className="kv-protocol-parse" disabled={busy || text.trim() === ""} onClick={parseAndStage}>
            {t(`${K}parse`)}
          </button>
        )}
      </div>
      {confirming && (
        <div className="kv-modal kv-protocol-discard" role="alertdialog" aria-label={t(`${K}discardConfirmTitle`)}>
          <p>
            <strong>{t(`${K}discardConfirmTitle`)}</strong>
          </p>
          <p>{t(`${K}discardConfirmDescription`)}</p>
          <div className="kv-modal-actions">
            <button type="button" className="kv-protocol-discard-cancel" onClick={() => setConfirming(false)}>
              {t(`${K}discardCancel`)}
            </button>
            <button type="button" className="kv-protocol-discard-confirm" onClick={onClose}>
              {t(`${K}discardConfirm`)}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

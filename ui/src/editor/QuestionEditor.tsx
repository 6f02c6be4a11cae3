// The full-screen question editor: the source with the back end's lint findings while typing,
// the META form, a live preview, saving, media and AI figures. The text is never lost: a failed
// save keeps it dirty, and leaving with unsaved text asks first.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { Group, Panel, Separator } from "react-resizable-panels";
import { useTranslation } from "react-i18next";
import { captureTelemetry, openDialog } from "../shared/backend";
import { escapeLayers } from "../shared/escape";
import { FigurePreview } from "../ai/FigurePreview";
import { FigureKeyError, figureSnippet, generateFigure, insertIntoQuestion, type FigureMode, type FigureOutcome, type RenderFolders } from "../ai/figure";
import { errorDetail } from "../i18n/errorText";
import { parseQuestion, questionParseError } from "../model/questionSource";
import { QuestionText } from "../render/QuestionText";
import {
  appendTodoLines,
  baseName,
  LINT_FAILED_SUFFIX,
  LINT_UNAVAILABLE_LINE,
  lintItemsOf,
  lintLine,
  MEDIA_EXTENSIONS,
  saveErrorLines,
  saveNotes,
  todoLine,
  type LintItem,
} from "./editorLogic";
import { MetaForm } from "./MetaForm";
import { SourceEditor } from "./SourceEditor";
import "./editor.css";
import type { Invoke } from "../ipc/commands";

export const LINT_DEBOUNCE_MS = 200;
export const OK_STATUS_MS = 2500;


export interface QuestionEditorProps {
  initialText: string;
  questionId?: string;
  libPath: string;
  dark?: boolean;
  /** Whether the window shell is there; without it nothing is saved or linted. */
  shell: boolean;
  invoke: Invoke;
  folders?: RenderFolders;
  onClose(): void;
  onSaved?(id: string, text: string): void;
  /** The question's media changed: its cached media must be resolved again. */
  onMediaAdded?(id: string): void;
}

// A "warn" status stays until the next one: a save that went through without keeping the
// previous version says so until the teacher has seen it.
type Status = { kind: "ok" | "warn" | "err" | "lint-fail"; text: string; details?: string } | null;

export function QuestionEditor(props: QuestionEditorProps) {
  const { initialText, questionId, libPath, shell, invoke } = props;
  const { t } = useTranslation();
  const [text, setText] = useState(initialText);
  const [savedText, setSavedText] = useState(initialText);
  const [debounced, setDebounced] = useState(initialText);
  // The preview follows the lint marks: typesetting a long source's formulas takes far longer
  // than the lint, and must not hold the marks back.
  const [previewText, setPreviewText] = useState(initialText);
  const [metaShown, setMetaShown] = useState(true);
  const [diagnostics, setDiagnostics] = useState<LintItem[]>([]);
  const [lintUnavailable, setLintUnavailable] = useState(false);
  const [saving, setSaving] = useState(false);
  const [importing, setImporting] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [figure, setFigure] = useState<FigureMode | null>(null);
  const [guard, setGuard] = useState<{ saveFailed?: string } | null>(null);
  const edited = useRef(false);
  const lintSeq = useRef(0);
  const currentText = useRef(text);
  currentText.current = text;
  const dirty = text !== savedText;
  const canSave = shell && !!questionId && !!libPath;

  // The first change away from the opened text is reported once.
  useEffect(() => {
    if (!edited.current && text !== initialText) {
      edited.current = true;
      captureTelemetry("question.edited");
    }
  }, [text, initialText]);

  useEffect(() => {
    const timer = setTimeout(() => setDebounced(text), LINT_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame: number | undefined;
    // The findings are in the page before anything else is done, and the preview is drawn only
    // after the frame that shows them, and only while the text is still the one linted: a long
    // source's preview of a text typed over since would hold up the next keys for nothing.
    const showPreview = () => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => {
          if (currentText.current === debounced) setPreviewText(debounced);
        }, 0);
      });
    };
    if (!shell) {
      setPreviewText(debounced);
      return;
    }
    const seq = ++lintSeq.current;
    invoke("lint_text", { text: debounced }).then(
      (reply) => {
        if (seq !== lintSeq.current) return;
        flushSync(() => {
          setLintUnavailable(false);
          setDiagnostics(lintItemsOf(reply));
        });
        showPreview();
      },
      () => {
        if (seq !== lintSeq.current) return;
        flushSync(() => {
          setLintUnavailable(true);
          setDiagnostics([]);
          setStatus({ kind: "lint-fail", text: t("editor:editorView.lintUnavailable") });
        });
        showPreview();
      },
    );
    return () => {
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [debounced, shell, invoke, t]);

  // An ok status clears itself.
  useEffect(() => {
    if (status?.kind !== "ok") return;
    const timer = setTimeout(() => setStatus(null), OK_STATUS_MS);
    return () => clearTimeout(timer);
  }, [status]);

  const parseError = useMemo(() => questionParseError(previewText), [previewText]);
  const preview = useMemo(() => (parseError ? null : parseQuestion(previewText)), [parseError, previewText]);

  // Saves the current text; the error text of a failed save, or null.
  const save = useCallback(async (): Promise<string | null> => {
    if (!canSave || saving) return "";
    const content = text;
    setSaving(true);
    try {
      const reply = await invoke("save_question", { id: questionId, content, libPath });
      setSavedText(content);
      props.onSaved?.(questionId!, content);
      captureTelemetry("question.saved");
      const notes = saveNotes(reply);
      if (reply?.backupFailure) {
        const unkept = t("editor:editorView.savedWithoutBackup", { reason: reply.backupFailure });
        setStatus({ kind: "warn", text: [unkept, ...notes].join("；") });
      } else {
        setStatus({ kind: "ok", text: notes.length > 0 ? t("editor:editorView.savedWithNotes", { notes: notes.join("；") }) : t("editor:editorView.saved") });
      }
      return null;
    } catch (e) {
      const { text: message, details } = saveErrorLines(e, t);
      setStatus({ kind: "err", text: message, details });
      return message;
    } finally {
      setSaving(false);
    }
  }, [canSave, saving, text, invoke, questionId, libPath, props, t]);

  const leave = useCallback(() => {
    if (dirty) setGuard({});
    else props.onClose();
  }, [dirty, props]);

  // Escape leaves the editor (asking when dirty); while the dialog is open it keeps editing.
  useEffect(() => escapeLayers.register(() => (guard ? setGuard(null) : figure ? undefined : leave())), [guard, figure, leave]);

  const addMedia = async () => {
    if (!canSave || importing) return;
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        multiple: true,
        title: t("editor:editorView.pickMediaTitle"),
        filters: [{ name: t("editor:editorView.mediaFilterName"), extensions: [...MEDIA_EXTENSIONS.image, ...MEDIA_EXTENSIONS.audio, ...MEDIA_EXTENSIONS.video] }],
      });
    } catch (e) {
      setStatus({ kind: "err", text: t("editor:editorView.mediaImportFailed", { error: errorDetail(e) }) });
      return;
    }
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (paths.length === 0) return;
    setImporting(true);
    const lines: string[] = [];
    const failed: { file: string; error: string }[] = [];
    for (const path of paths) {
      const name = baseName(path);
      try {
        const reply = await invoke("ingest_media", { library: libPath, questionId, sourcePath: path, logicalName: name });
        lines.push(todoLine((key) => t(key), name, reply));
      } catch (e) {
        failed.push({ file: name, error: errorDetail(e) });
      }
    }
    setImporting(false);
    if (lines.length > 0) {
      props.onMediaAdded?.(questionId!);
      setText((current) => appendTodoLines(current, lines));
    }
    if (failed.length === 0) setStatus({ kind: "ok", text: t("editor:editorView.mediaImportedAll", { count: lines.length }) });
    else if (lines.length === 0) setStatus({ kind: "err", text: `${t("editor:editorView.mediaImportedAllFailed")}：${failed[0].error}` });
    else setStatus({ kind: "err", text: `${t("editor:editorView.mediaImportedPartial", { ok: lines.length, failed: failed.length })}：${failed[0].file}` });
  };

  // Kept between renders: typing re-renders the screen, and a long source's preview must not
  // be drawn again for each keystroke.
  const previewPane = useMemo(
    () => (
      <>
        {preview ? (
          <>
            <QuestionText tex={preview.stem} questionId={questionId} />
            {preview.choices.length > 0 && (
              <ol className="kv-preview-choices" type="A">
                {preview.choices.map((c, i) => (
                  <li key={i} className={c.correct ? "kv-correct" : undefined}>
                    <QuestionText tex={c.text} questionId={questionId} />
                  </li>
                ))}
              </ol>
            )}
            {preview.problems.map((p, i) => (
              <div key={i} className="kv-preview-problem">
                <QuestionText tex={p.stem} questionId={questionId} />
              </div>
            ))}
            {preview.solution && <QuestionText tex={preview.solution} questionId={questionId} />}
          </>
        ) : (
          <p className="kv-preview-failed">
            {t("editor:editorView.parseFailed", {
              error: parseError?.line ? `第 ${parseError.line} 行：${parseError.message}` : parseError?.message,
            })}
          </p>
        )}
      </>
    ),
    [preview, parseError, questionId, t],
  );

  const figuresAllowed = canSave && preview !== null;
  // A failure is a sentence to read and follow (what was refused, and what to do): it takes a
  // row of its own under the bar, wrapped to the window's width, where the bar's gap between
  // the title and the buttons would cut it. A short success stays in that gap.
  const failure = status !== null && status.kind !== "ok" ? status : null;
  const busy = saving || importing;
  const title = questionId ?? t("editor:editorView.newDraft");

  return (
    <div className="kv-editor" role="dialog" aria-label={title}>
      <header className="kv-editor-bar">
        <button type="button" className="kv-editor-back" onClick={leave}>
          {t("editor:editorView.back")}
        </button>
        <strong className="kv-editor-id">{title}</strong>
        {failure ? (
          <span className="kv-editor-bar-gap" />
        ) : (
          <span className={`kv-editor-status kv-status-${status?.kind ?? "none"}`} role="status">
            {status?.text ?? ""}
          </span>
        )}
        <button type="button" className="kv-editor-tikz" title={t("editor:editorView.tikzDescription")} disabled={!figuresAllowed || busy} onClick={() => setFigure("tikz")}>
          {t("editor:editorView.tikzGenerate")}
        </button>
        <button type="button" className="kv-editor-typst" title={t("editor:editorView.typstFigureDescription")} disabled={!figuresAllowed || busy} onClick={() => setFigure("typst")}>
          {t("editor:editorView.typstFigureGenerate")}
        </button>
        <button type="button" className="kv-editor-media" title={t("editor:editorView.addMediaTitle")} disabled={!canSave || busy} onClick={() => void addMedia()}>
          {importing ? t("editor:editorView.importing") : t("editor:editorView.addMedia")}
        </button>
        <button type="button" className="kv-editor-save" disabled={!canSave || busy} onClick={() => void save()}>
          {saving ? t("editor:editorView.saving") : t("editor:editorView.save")}
        </button>
      </header>
      {failure && (
        <div className="kv-editor-failure" role="alert">
          <p className={`kv-editor-status kv-status-${failure.kind}`}>{failure.text}</p>
          {failure.details && <p className="kv-editor-status-details kv-error-details">{failure.details}</p>}
        </div>
      )}
      {!shell && <p className="kv-editor-demo">{t("editor:editorView.browserDemoNote")}</p>}
      <Group className="kv-editor-panes" orientation="horizontal">
        <Panel id="source" defaultSize="56%" minSize="32%">
          <div className="kv-editor-left">
            <div className="kv-meta-header">
              <span>META</span>
              <button type="button" className="kv-meta-toggle" onClick={() => setMetaShown((s) => !s)}>
                {metaShown ? t("editor:editorView.hideMetaForm") : t("editor:editorView.showMetaForm")}
              </button>
            </div>
            {metaShown && <MetaForm text={text} onChange={setText} />}
            <SourceEditor text={text} onChange={setText} diagnostics={diagnostics} dark={props.dark} />
          </div>
        </Panel>
        <Separator className="kv-separator" />
        <Panel id="preview" defaultSize="44%" minSize="20%">
          <div className="kv-editor-preview">{previewPane}</div>
        </Panel>
      </Group>
      <section className="kv-diagnostics">
        <h3>
          {t("editor:editorView.diagnosticsTitle")} ({diagnostics.length}){lintUnavailable ? LINT_FAILED_SUFFIX : ""}
        </h3>
        {lintUnavailable ? (
          <p className="kv-lint-unavailable">{LINT_UNAVAILABLE_LINE}</p>
        ) : diagnostics.length === 0 ? (
          <p className="kv-lint-none">{t("editor:editorView.noErrors")}</p>
        ) : (
          <ul className="kv-lint-list">
            {diagnostics.map((d, i) => (
              <li key={i} className={`kv-lint-${d.severity}`} data-rule={d.rule} data-line={d.line ?? ""}>
                {lintLine(d)}
              </li>
            ))}
          </ul>
        )}
      </section>
      {figure && (
        <FigureDialog
          mode={figure}
          text={text}
          libPath={libPath}
          folders={props.folders ?? {}}
          onClose={() => setFigure(null)}
          onInsert={(snippet) => {
            try {
              setText(insertIntoQuestion(text, snippet));
              setStatus({ kind: "ok", text: t(figure === "tikz" ? "editor:editorView.tikzInserted" : "editor:editorView.typstFigureInserted") });
              setFigure(null);
            } catch (e) {
              setStatus({ kind: "err", text: errorDetail(e) });
            }
          }}
        />
      )}
      {guard && (
        <div className="kv-dirty-guard" role="alertdialog" aria-label={t("editor:editorView.dirtyGuard.title")}>
          <h3>{t("editor:editorView.dirtyGuard.title")}</h3>
          <p>{t("editor:editorView.dirtyGuard.description")}</p>
          {guard.saveFailed !== undefined && <p className="kv-guard-error">{t("editor:editorView.dirtyGuard.saveFailed", { error: guard.saveFailed })}</p>}
          <div className="kv-guard-actions">
            {canSave && (
              <button
                type="button"
                className="kv-guard-save"
                disabled={saving}
                onClick={async () => {
                  const failed = await save();
                  if (failed === null) props.onClose();
                  else setGuard({ saveFailed: failed });
                }}
              >
                {t("editor:editorView.dirtyGuard.saveAndClose")}
              </button>
            )}
            <button type="button" className="kv-guard-discard" onClick={() => props.onClose()}>
              {t("editor:editorView.dirtyGuard.discard")}
            </button>
            <button type="button" className="kv-guard-keep" onClick={() => setGuard(null)}>
              {t("editor:editorView.dirtyGuard.keepEditing")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function FigureDialog(props: { mode: FigureMode; text: string; libPath: string; folders: RenderFolders; onClose(): void; onInsert(snippet: string): void }) {
  const { t } = useTranslation();
  const question = useMemo(() => parseQuestion(props.text), [props.text]);
  const [description, setDescription] = useState(question.stem);
  const [generating, setGenerating] = useState(false);
  const [outcome, setOutcome] = useState<FigureOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const tikz = props.mode === "tikz";
  const close = () => {
    if (!generating) props.onClose();
  };
  useEffect(() => escapeLayers.register(close));
  const generate = async () => {
    setGenerating(true);
    setError(null);
    setOutcome(null);
    try {
      setOutcome(await generateFigure(props.mode, description, question, props.libPath, props.folders));
    } catch (e) {
      setError(e instanceof FigureKeyError ? t(e.key) : errorDetail(e));
    } finally {
      setGenerating(false);
    }
  };
  return (
    <div className="kv-figure-dialog" role="dialog" aria-label={t(tikz ? "editor:editorView.tikzTitle" : "editor:editorView.typstFigureTitle")}>
      <h3>{t(tikz ? "editor:editorView.tikzTitle" : "editor:editorView.typstFigureTitle")}</h3>
      <p>{t(tikz ? "editor:editorView.tikzDescription" : "editor:editorView.typstFigureDescription")}</p>
      <label>
        {t("editor:editorView.tikzPromptLabel")}
        <textarea name="figure-description" value={description} placeholder={t("editor:editorView.tikzPromptPlaceholder")} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <div className="kv-figure-actions">
        <button type="button" className="kv-figure-generate" disabled={generating} onClick={() => void generate()}>
          {generating ? t("editor:editorView.tikzGenerating") : t(tikz ? "editor:editorView.tikzGenerate" : "editor:editorView.typstFigureGenerate")}
        </button>
        <button type="button" className="kv-figure-close" disabled={generating} onClick={close}>
          {t("editor:editorView.cancel")}
        </button>
      </div>
      {error && (
        <p className="kv-figure-error" role="alert">
          {error}
        </p>
      )}
      {outcome && (
        <>
          <FigurePreview
            outcome={outcome}
            text={(k, v) => t(k, v)}
            onInsert={() => {
              try {
                props.onInsert(figureSnippet(props.mode, outcome.code));
              } catch (e) {
                setError(errorDetail(e));
              }
            }}
          />
          {outcome.code && <pre className="kv-figure-code">{outcome.code}</pre>}
        </>
      )}
    </div>
  );
}

// The exam composer: a full-window layer over the workspace that turns the basket into a paper.
// The plan lives here; drafts, previews, typesetting and files are the back end's. The state and
// the back-end calls are the ExamComposerController's, which drops every late reply; this file
// draws it and wires its events.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { captureTelemetry, confirmDialog, invokeCommand, invokeQuiet, isShell, saveDialog } from "../shared/backend";
import { useToastsIfAny } from "../shared/toasts";
import { escapeLayers } from "../shared/escape";
import { ErrorDetails } from "../shared/ErrorDetails";
import type { ExamArchiveListItem } from "../ipc/generated/commands";
import { getQuestions } from "../ipc/invoke";
import { getShell } from "../ipc/shell";
import { errorText, sameCode } from "../i18n/errorText";
import { exportBlocker, exportProgress, groupSubtotal, planQids, planTotal, type ExamPlan } from "../model/examPlan";
import type { QuestionView } from "../model/questionSource";
import { QuestionText } from "../render/QuestionText";
import { cutSource } from "../render/questionText";
import { WholeQuestion } from "../render/WholeQuestion";
import { answerLine } from "../shared/cardDisplay";
import { ExamComposerController, renderRoad, type ExamComposerDeps } from "./examComposerController";
import { HandoutEditor } from "./HandoutEditor";
import { PdfViewer } from "./PdfViewer";
import { TemplateDialog } from "./TemplateDialog";
import "./composer.css";

export { FALLBACK_KEY } from "./examComposerController";

/** How much of a stem a row of the groups editor shows, in characters. */
const ROW_STEM_CHARS = 80;

const T = {
  title: "组卷",
  handout: "制作讲义",
  exportTex: "导出 LaTeX",
  savePdf: "保存 PDF",
  bundle: "导出试卷包",
  saving: "保存草稿中…",
  saved: "已保存",
  saveFailed: "草稿保存失败",
  drifted: "引用的题已变更",
  unknownTemplate: "未知模板",
  badOverride: "覆盖版损坏，用内置",
  recompile: "重新编译预览",
  reloadExported: "载入已导出版本",
};
const VARIANTS: [string, string][] = [
  ["student", "学生版"],
  ["teacher", "教师版"],
  ["answersOnly", "仅答案与解析"],
  ["mixed", "解答集中卷末"],
];

export interface ExamComposerProps {
  libraryRoot: string;
  subject?: string | null;
  basketIds: string[];
  onClose: () => void;
}

export function ExamComposer(props: ExamComposerProps) {
  const { t, i18n } = useTranslation();
  const { libraryRoot, basketIds } = props;
  const shell = isShell();
  const toasts = useToastsIfAny();
  const deps: ExamComposerDeps = {
    libraryRoot,
    subject: props.subject,
    basketIds,
    shell,
    invoke: invokeCommand,
    quiet: invokeQuiet,
    getQuestions,
    confirm: confirmDialog,
    saveDialog,
    capture: captureTelemetry,
    toast: toasts?.push,
    storage: { getItem: (k) => localStorage.getItem(k), setItem: (k, v) => localStorage.setItem(k, v) },
    t: (key, params) => t(key, params ?? {}),
    errorSentence: (e) => errorText(i18n, e),
    onClose: props.onClose,
  };
  const [composer] = useState(() => new ExamComposerController(deps));
  composer.bind(deps);
  const s = useSyncExternalStore(composer.subscribe, composer.state, composer.state);
  const { plan, questions, drafts, archives, templates, saveStatus, error, preview, busy, elapsedMs, estimateMs, result, pdfBytes, tex, templateDialog, handoutOpen, notice } = s;
  const road = result ? renderRoad(result, (qid) => composer.questionOnPaper(qid)) : null;

  useEffect(() => {
    composer.start();
    return () => composer.dispose();
  }, [composer]);
  // Read again when the texts change, as the template error is worded in them.
  useEffect(() => {
    composer.reloadLists();
    composer.reloadTemplates();
  }, [composer, t]);
  useEffect(() => escapeLayers.register(() => void composer.close()), [composer]);

  const setPlan = (change: (p: ExamPlan) => ExamPlan) => composer.setPlan(change);
  const setGroup = (gi: number, change: (g: ExamPlan["groups"][number]) => ExamPlan["groups"][number]) => composer.setGroup(gi, change);
  const close = () => composer.close();
  const exportPdf = () => composer.exportPdf();
  const recompile = (fromSource: boolean) => composer.recompile(fromSource);
  const savePdf = () => composer.savePdf();
  const saveTex = () => composer.saveTex();
  const saveBundle = () => composer.saveBundle();
  const openDraft = (item: ExamArchiveListItem, asCopy: boolean) => composer.openDraft(item, asCopy);
  const deleteTemplate = (id: string) => composer.deleteTemplate(id);
  const editTemplate = (id: string) => composer.editTemplate(id);
  const qids = planQids(plan);
  const stale = composer.stale();

  const blocker = exportBlocker(plan);
  const total = planTotal(plan);
  const template = templates.find((x) => x.id === (plan.template ?? "default"));
  const progress = exportProgress(elapsedMs, estimateMs);
  const question = (qid: string) => questions.get(qid);
  // A row shows the beginning of the stem on one line, typeset.
  const rowStem = (qid: string) => {
    const q = question(qid);
    return q ? <QuestionText tex={cutSource(q.stem.replace(/\s*\n\s*/g, " "), ROW_STEM_CHARS)} questionId={qid} inline /> : t("exam:groupsEditor.stemNotLoaded");
  };

  if (handoutOpen) return <HandoutEditor libraryRoot={libraryRoot} subject={plan.subject} qids={basketIds.length ? basketIds : qids} onClose={() => composer.setHandoutOpen(false)} />;

  return (
    <div className="kv-composer" role="dialog" aria-modal="true" aria-label={T.title} data-testid="exam-composer">
      <header className="kv-composer-header">
        <button type="button" data-testid="composer-close" aria-label={t("exam:composer.closeAriaLabel")} disabled={busy !== null} onClick={() => void close()}>
          ×
        </button>
        <h2>{T.title}</h2>
        <span data-testid="composer-counts">
          {t("exam:composer.statsGroups", { count: plan.groups.length })} · {t("exam:composer.statsItemsInBasket", { count: basketIds.length })} · <span data-testid="composer-total">{total}</span> {t("exam:groupsEditor.scoreUnit")}
        </span>
        <span className="kv-composer-spacer" />
        <button type="button" data-testid="composer-handout" onClick={() => composer.setHandoutOpen(true)}>
          {T.handout}
        </button>
        {result?.texPath || tex ? (
          <button type="button" data-testid="composer-save-tex" onClick={() => void saveTex()}>
            {T.exportTex}
          </button>
        ) : null}
        {result ? (
          <>
            <button type="button" data-testid="composer-save-pdf" disabled={stale} onClick={() => void savePdf()}>
              {T.savePdf}
            </button>
            <button type="button" data-testid="composer-save-bundle" disabled={stale} onClick={() => void saveBundle()}>
              {T.bundle}
            </button>
          </>
        ) : null}
        <span data-testid="composer-save-status" data-status={saveStatus}>
          {saveStatus === "saving" ? T.saving : saveStatus === "saved" ? T.saved : saveStatus === "failed" ? T.saveFailed : ""}
        </span>
        <button type="button" className="kv-primary" data-testid="composer-export" disabled={blocker !== null} title={blocker ? t(blocker) : undefined} aria-busy={busy === "export"} onClick={() => void exportPdf()}>
          {busy === "export" ? `${t("exam:composer.exporting")} ${progress.elapsed}s${progress.remaining !== null ? ` · ${t("exam:composer.exportingEta", { seconds: progress.remaining })}` : ""}` : t("exam:composer.exportPdf")}
        </button>
      </header>
      {stale ? (
        <div className="kv-composer-stale" data-testid="composer-stale">
          {t("exam:composer.pdfNeedsUpdate")}
        </div>
      ) : null}
      {error ? (
        <div className="kv-composer-error" data-testid="composer-error" data-code={error.code ?? ""}>
          {error.text}
          {error.details ? (
            <ErrorDetails testId="composer-error-details" text={error.details} />
          ) : error.code && !error.text.includes(`[${error.code}]`) ? (
            // A refusal that leads with its code in brackets names it once.
            ` (${error.code})`
          ) : null}
          {sameCode(error.code, "E-CMD-NO-XELATEX") ? <div data-testid="composer-nolatex-hint">{t("exam:composer.noLatexHint")}</div> : null}
        </div>
      ) : null}
      {notice ? (
        <div className="kv-composer-notice" data-testid="composer-notice">
          {notice}
        </div>
      ) : null}
      <div className="kv-composer-body">
        <section className="kv-composer-left">
          <h3>{t("exam:composer.examInfo")}</h3>
          <div className="kv-composer-form">
            <label>
              {t("exam:metaForm.name")}
              <input data-testid="exam-name" placeholder={t("exam:metaForm.namePlaceholder")} value={plan.name} onChange={(e) => setPlan((p) => ({ ...p, name: e.target.value }))} />
            </label>
            <label>
              {t("exam:metaForm.subjectTitle")}
              <input value={plan.subject} readOnly />
            </label>
            <label>
              {t("exam:metaForm.examDate")}
              <input type="date" value={plan.examDate ?? ""} onChange={(e) => setPlan((p) => ({ ...p, examDate: e.target.value || null }))} />
            </label>
            <label>
              {t("exam:metaForm.duration")}
              <input type="number" min={0} value={plan.durationMin ?? ""} onChange={(e) => setPlan((p) => ({ ...p, durationMin: e.target.value === "" ? null : Number(e.target.value) }))} />
            </label>
            <label title={t("exam:metaForm.totalScoreTitle")}>
              {t("exam:metaForm.totalScore")}
              <input data-testid="exam-total" value={total} readOnly />
            </label>
            <label>
              {t("exam:metaForm.version")}
              <select data-testid="exam-variant" value={plan.variant} onChange={(e) => setPlan((p) => ({ ...p, variant: e.target.value }))}>
                {VARIANTS.map(([v, label]) => (
                  <option key={v} value={v}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("exam:metaForm.template")}
              <select data-testid="exam-template" value={plan.template ?? "default"} onChange={(e) => setPlan((p) => ({ ...p, template: e.target.value === "default" ? null : e.target.value }))}>
                {!templates.some((x) => x.id === "default") ? <option value="default">default</option> : null}
                {templates.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name || x.id}
                  </option>
                ))}
                {plan.template && !templates.some((x) => x.id === plan.template) ? <option value={plan.template}>{T.unknownTemplate}</option> : null}
              </select>
              {plan.template && templates.length > 0 && !template ? <span data-testid="template-unknown">{T.unknownTemplate}</span> : null}
              {template?.badOverride ? <span>{T.badOverride}</span> : null}
            </label>
            <div className="kv-composer-row">
              <button type="button" data-testid="template-create" onClick={() => composer.createTemplate()}>
                {t("exam:templateSelector.create")}
              </button>
              {template && template.source !== "builtin" ? (
                <>
                  <button type="button" onClick={() => void editTemplate(template.id)}>
                    {t("exam:templateSelector.edit")}
                  </button>
                  <button type="button" onClick={() => void deleteTemplate(template.id)}>
                    {t("exam:templateSelector.delete")}
                  </button>
                </>
              ) : null}
            </div>
            <label>
              {t("exam:paper.titlePreset")}
              <select value={plan.layout?.titlePreset ?? "standard"} onChange={(e) => setPlan((p) => ({ ...p, layout: { ...(p.layout ?? { paper: "a4", sealline: false }), titlePreset: e.target.value } as ExamPlan["layout"] }))}>
                <option value="standard">标准</option>
                <option value="compact">紧凑</option>
                <option value="minimal">极简</option>
              </select>
            </label>
            <label>
              <input type="checkbox" checked={plan.layout?.sealline ?? false} onChange={(e) => setPlan((p) => ({ ...p, layout: { ...(p.layout ?? { paper: "a4", titlePreset: "standard" }), sealline: e.target.checked } as ExamPlan["layout"] }))} />
              {t("exam:paper.sealline")}
            </label>
            <label>
              {t("exam:metaForm.notes")}
              <textarea placeholder={t("exam:metaForm.notesPlaceholder")} value={plan.notice ?? ""} onChange={(e) => setPlan((p) => ({ ...p, notice: e.target.value || null }))} />
            </label>
          </div>

          <div className="kv-composer-groups" data-testid="groups-editor">
            {plan.groups.length === 0 ? <p>{t("exam:groupsEditor.emptyPlan")}</p> : null}
            {plan.groups.map((g, gi) => (
              <div key={gi} className="kv-composer-group" data-testid="exam-group">
                <div className="kv-composer-row">
                  <input data-testid="group-title" placeholder="一、选择题" value={g.title} onChange={(e) => setGroup(gi, (x) => ({ ...x, title: e.target.value }))} />
                  <span data-testid="group-subtotal">{t("exam:groupsEditor.scoreSubtotal", { score: groupSubtotal(g) })}</span>
                  <button type="button" aria-label={t("exam:groupsEditor.deleteGroupAriaLabel", { title: g.title })} onClick={() => setPlan((p) => ({ ...p, groups: p.groups.filter((_, j) => j !== gi) }))}>
                    ×
                  </button>
                </div>
                <input placeholder={t("exam:groupsEditor.instructionPlaceholder")} value={g.instruction ?? ""} onChange={(e) => setGroup(gi, (x) => ({ ...x, instruction: e.target.value || null }))} />
                <ol>
                  {g.items.map((item, ii) => (
                    <li key={`${item.qid}-${ii}`} data-testid="group-item" data-qid={item.qid}>
                      <span className="kv-composer-stem">{rowStem(item.qid)}</span>
                      <input
                        type="number"
                        min={0}
                        data-testid="item-score"
                        aria-label={t("exam:groupsEditor.itemScoreAriaLabel", { id: item.qid })}
                        value={item.score}
                        onChange={(e) => setGroup(gi, (x) => ({ ...x, items: x.items.map((it, k) => (k === ii ? { ...it, score: Math.max(0, Number(e.target.value) || 0) } : it)) }))}
                      />
                      <input
                        type="number"
                        min={0}
                        aria-label={t("exam:paper.spacingAriaLabel", { id: item.qid })}
                        value={item.spacingAfterMm ?? ""}
                        placeholder={t("exam:paper.spacing")}
                        onChange={(e) => setGroup(gi, (x) => ({ ...x, items: x.items.map((it, k) => (k === ii ? { ...it, spacingAfterMm: e.target.value === "" ? undefined : Math.max(0, Number(e.target.value) || 0) } : it)) }))}
                      />
                      <button type="button" aria-label={t("exam:groupsEditor.removeAriaLabel", { id: item.qid })} onClick={() => setGroup(gi, (x) => ({ ...x, items: x.items.filter((_, k) => k !== ii) }))}>
                        ×
                      </button>
                    </li>
                  ))}
                </ol>
              </div>
            ))}
            <button type="button" data-testid="group-add" onClick={() => setPlan((p) => ({ ...p, groups: [...p.groups, { title: "", instruction: null, items: [] }] }))}>
              {t("exam:groupsEditor.addGroup")}
            </button>
          </div>

          <RecordList title={t("exam:composer.otherDrafts", { count: drafts.filter((d) => d.examId !== plan.examId).length })} items={drafts.filter((d) => d.examId !== plan.examId).slice(0, 5)} onOpen={(d) => void openDraft(d, false)} testId="draft-list" />
          <RecordList title={t("exam:composer.archivedExports", { count: archives.length })} items={archives.slice(0, 5)} onOpen={(d) => void openDraft(d, true)} testId="archive-list" drifted={T.drifted} />
        </section>

        <section className="kv-composer-right">
          <PaperCanvas plan={plan} question={question} />
          <div className="kv-composer-preview" data-testid="live-preview" data-state={preview.state}>
            <h3>{t("exam:livePreview.title")}</h3>
            <p className="kv-composer-note">{t("exam:livePreview.layoutNote")}</p>
            {template?.hasRawPreamble ? <p className="kv-composer-note">{t("exam:livePreview.preambleNotice")}</p> : null}
            {!shell ? <p>{t("exam:pdfPreview.devOnlyNote")}</p> : null}
            {preview.state === "waiting" ? <p>{t("exam:livePreview.waiting")}</p> : null}
            {preview.state === "preparing" ? <p>{t("exam:livePreview.preparing")}</p> : null}
            {preview.state === "updating" ? <p>{t("exam:livePreview.updating")}</p> : null}
            {preview.state === "error" ? (
              <>
                <div className="kv-composer-error" data-testid="live-preview-error">
                  {preview.error ?? ""}
                  {preview.details ? <ErrorDetails testId="live-preview-error-details" text={preview.details} /> : null}
                </div>
                <p className="kv-composer-note" data-testid="live-preview-typst-only">
                  {t("exam:livePreview.typstOnly")}
                </p>
              </>
            ) : null}
            {preview.stats && preview.state === "ready" ? (
              <p data-testid="live-preview-stats">
                {preview.stats.pages} 页 · {preview.stats.ms} ms · 缓存 {preview.stats.cache}
              </p>
            ) : null}
            {preview.pages.map((p, i) => (
              <img key={`${p}-${i}`} data-testid="live-preview-page" src={getShell().assetUrl(p)} alt={t("exam:livePreview.pageAlt", { page: i + 1 })} />
            ))}
          </div>
          {tex ? (
            <div className="kv-composer-tex" data-testid="tex-editor">
              <h3>
                {t("exam:composer.advancedTex")} {tex.edited ? <em>{t("exam:composer.unsaved")}</em> : null}
              </h3>
              <textarea data-testid="tex-source" rows={14} value={tex.source} onChange={(e) => composer.editTex(e.target.value)} />
              <div className="kv-composer-row">
                <button type="button" data-testid="tex-recompile" disabled={busy !== null} onClick={() => void recompile(true)}>
                  {T.recompile}
                </button>
                <button type="button" data-testid="tex-reload" disabled={busy !== null} onClick={() => void recompile(false)}>
                  {T.reloadExported}
                </button>
              </div>
            </div>
          ) : null}
          <div className="kv-composer-pdf">
            <h3>{t("exam:pdfPreview.title")}</h3>
            {pdfBytes ? <PdfViewer bytes={pdfBytes} /> : <p>{shell ? t("exam:pdfPreview.emptyHint") : t("exam:pdfPreview.devOnlyNote")}</p>}
            {result ? (
              <>
                <div className="kv-composer-note" data-testid="pdf-road" data-engine={result.engine} data-reason={result.engineReason ?? ""}>
                  {road ? t(road.key, road.what ? { ...road.params, what: t(road.what.key, road.what.params) } : road.params) : null}
                  {road?.details ? <ErrorDetails testId="pdf-road-details" text={road.details} /> : null}
                </div>
                {composer.missingCharacterNotes().map((note) => (
                  <p key={note} className="kv-composer-warning" data-testid="pdf-warning">
                    {note}
                  </p>
                ))}
                <p className="kv-composer-note" data-testid="pdf-path" title={t("exam:pdfPreview.fullPathTitle", { path: result.pdfPath })}>
                  {result.pdfPath}
                </p>
              </>
            ) : null}
          </div>
        </section>
      </div>
      {templateDialog ? (
        <TemplateDialog
          libraryRoot={libraryRoot}
          creating={templateDialog.creating}
          initial={templateDialog.form}
          existingIds={templates.map((x) => x.id)}
          onCancel={() => composer.cancelTemplate()}
          onSaved={(id) => composer.templateSaved(id)}
        />
      ) : null}
    </div>
  );
}

function RecordList(props: { title: string; items: ExamArchiveListItem[]; onOpen: (item: ExamArchiveListItem) => void; testId: string; drifted?: string }) {
  const { t } = useTranslation();
  if (props.items.length === 0) return null;
  return (
    <div className="kv-composer-records" data-testid={props.testId}>
      <h4>{props.title}</h4>
      <ul>
        {props.items.map((d) => (
          <li key={d.examId}>
            <button type="button" onClick={() => props.onOpen(d)}>
              {d.name || t("exam:composer.unnamed")}
            </button>{" "}
            {t("exam:composer.itemsAndScore", { count: d.itemCount, score: d.totalScore })}
            {props.drifted && d.driftedQids && d.driftedQids.length > 0 ? (
              <span className="kv-composer-drift">
                {" "}
                {props.drifted}: {d.driftedQids.join(", ")}
              </span>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

// The editing view of the paper: the same plan as pages, each question whole and typeset, answers
// always shown.
function PaperCanvas({ plan, question }: { plan: ExamPlan; question: (qid: string) => QuestionView | undefined }) {
  const { t } = useTranslation();
  const preset = plan.layout?.titlePreset ?? "standard";
  let n = 0;
  return (
    <div className={`kv-paper kv-paper-${plan.layout?.paper ?? "a4"}`} aria-label={t("exam:paper.canvasAriaLabel")} data-testid="paper-canvas">
      <p className="kv-composer-note">{t("exam:paper.editingViewHint")}</p>
      <div className={`kv-paper-page${plan.layout?.sealline ? " kv-paper-sealed" : ""}`}>
        <h1 className={`kv-paper-title kv-paper-title-${preset}`}>{plan.name || t("exam:composer.unnamed")}</h1>
        {preset !== "minimal" ? (
          <p className="kv-paper-sub">
            {plan.subject} · {plan.durationMin ?? "—"} 分钟 · {planTotal(plan)} 分
          </p>
        ) : null}
        {plan.groups.map((g, gi) => (
          <div key={gi}>
            <h2 data-testid="paper-group-title">
              {g.title} <small>({groupSubtotal(g)} 分)</small>
            </h2>
            {g.instruction ? <p>{g.instruction}</p> : null}
            {g.items.map((it) => {
              n += 1;
              const q = question(it.qid);
              return (
                <div key={`${it.qid}-${n}`} className="kv-paper-item" data-qid={it.qid} style={{ marginBottom: `${it.spacingAfterMm ?? 0}mm` }}>
                  <span className="kv-paper-item-head">
                    {n}. ({it.score} 分)
                  </span>
                  {q ? <WholeQuestion question={q} questionId={it.qid} analyses={false} answer={answerLine(q)} /> : <span>{t("exam:groupsEditor.stemNotLoaded")}</span>}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}

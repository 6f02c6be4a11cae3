// The exam composer: a full-window layer over the workspace that turns the basket into a paper.
// The plan lives here; drafts, previews, typesetting and files are the back end's. Every reply
// is checked against the composer's generation (changed when a draft is opened or the composer
// closes) and the live preview's latest request, so a late reply never overwrites a newer plan.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { captureTelemetry, confirmDialog, invokeCommand, invokeQuiet, isShell, saveDialog } from "../app/backend";
import { escapeLayers } from "../app/escape";
import type { ExamArchiveListItem, ExamRenderResult, TemplateSummary } from "../ipc/generated/commands";
import { getQuestions } from "../ipc/invoke";
import { getShell } from "../ipc/shell";
import { asAppError, errorCode, errorDetail, errorText, sameCode } from "../i18n/errorText";
import { DraftAutosaver, LatestGate, PREVIEW_DELAY_MS, type SaveStatus } from "../model/composerTasks";
import {
  emptyTemplateForm,
  exportBlocker,
  exportProgress,
  exportRefusal,
  groupsFromBasket,
  groupSubtotal,
  INPUT_PREFIX,
  newPlan,
  pdfStale,
  planKey,
  planQids,
  planTotal,
  previewEligible,
  saveName,
  withTotal,
  type ExamPlan,
  type ExportedState,
  type TemplateForm,
} from "../model/examPlan";
import { parseQuestion, type QuestionView } from "../model/questionSource";
import { HandoutEditor } from "./HandoutEditor";
import { PdfViewer } from "./PdfViewer";
import { TemplateDialog } from "./TemplateDialog";
import "./composer.css";

export const FALLBACK_KEY = "kv-exam-draft-fallback";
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
  noShellPdf: "导出 PDF 需要桌面程序",
  bundleWritten: (n: number) => `已写入 ${n} 个文件`,
};
const VARIANTS: [string, string][] = [
  ["student", "学生版"],
  ["teacher", "教师版"],
  ["answersOnly", "仅答案与解析"],
  ["mixed", "解答集中卷末"],
];

interface PreviewState {
  state: "waiting" | "preparing" | "updating" | "ready" | "error";
  pages: string[];
  stats?: { pages: number; ms: number; cache: number };
  error?: string;
}

function newSessionId(): string {
  const uuid = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `preview-${uuid.toLowerCase()}`;
}

function readFallback(): ExamPlan | null {
  try {
    const v = JSON.parse(localStorage.getItem(FALLBACK_KEY) ?? "null") as ExamPlan | null;
    return v && Array.isArray(v.groups) && v.groups.length > 0 ? v : null;
  } catch {
    return null;
  }
}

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
  const [plan, setPlanState] = useState<ExamPlan>(() => withTotal((!shell && readFallback()) || newPlan(props.subject)));
  const [questions, setQuestions] = useState<Map<string, QuestionView>>(new Map());
  const [drafts, setDrafts] = useState<ExamArchiveListItem[]>([]);
  const [archives, setArchives] = useState<ExamArchiveListItem[]>([]);
  const [templates, setTemplates] = useState<TemplateSummary[]>([]);
  const [templatesRevision, setTemplatesRevision] = useState(0);
  const [saveStatus, setSaveStatus] = useState<SaveStatus>("idle");
  const [error, setError] = useState<{ text: string; code?: string } | null>(null);
  const [preview, setPreview] = useState<PreviewState>({ state: "waiting", pages: [] });
  const [busy, setBusy] = useState<null | "export" | "compile">(null);
  const [elapsedMs, setElapsedMs] = useState(0);
  const [estimateMs, setEstimateMs] = useState<number | null>(null);
  const [result, setResult] = useState<ExamRenderResult | null>(null);
  const [pdfBytes, setPdfBytes] = useState<ArrayBuffer | null>(null);
  const [exported, setExported] = useState<ExportedState | null>(null);
  const [tex, setTex] = useState<{ source: string; edited: boolean } | null>(null);
  const [templateDialog, setTemplateDialog] = useState<{ creating: boolean; form: TemplateForm } | null>(null);
  const [handoutOpen, setHandoutOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [exportedExamId, setExportedExamId] = useState<string | null>(null);

  const generation = useRef(0);
  const previewGate = useRef(new LatestGate());
  const sessionId = useRef(newSessionId());
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const planRef = useRef(plan);
  planRef.current = plan;

  const fail = useCallback(
    (e: unknown, gen = generation.current) => {
      if (gen !== generation.current) return;
      const app = asAppError(e);
      // The sentence of the code, and the back end's own message when the sentence lacks it.
      const sentence = app ? errorText(i18n, e) : errorDetail(e);
      const detail = app ? errorDetail(e) : "";
      const text = detail && detail !== errorCode(e) && !sentence.includes(detail) ? `${sentence}：${detail}` : sentence;
      setError({ text, code: errorCode(e) });
    },
    [i18n],
  );

  const saver = useMemo(
    () =>
      new DraftAutosaver(
        (p) => invokeCommand("save_exam_draft", { libraryRoot, plan: p }),
        (status, e, examId) => {
          setSaveStatus(status);
          if (status === "failed") fail(e);
          if (examId) setPlanState((p) => (p.examId ? p : { ...p, examId }));
        },
      ),
    [libraryRoot, fail],
  );

  // The plan's one way to change: the total follows, the draft and the preview are due.
  const setPlan = useCallback(
    (change: (p: ExamPlan) => ExamPlan) => {
      setPlanState((p) => {
        const next = withTotal(change(p));
        if (shell) saver.changed(next);
        else localStorage.setItem(FALLBACK_KEY, JSON.stringify(next));
        return next;
      });
    },
    [saver, shell],
  );

  // Opening: the basket's questions, grouped by kind when the plan has no groups yet.
  useEffect(() => {
    const gen = generation.current;
    if (!shell || basketIds.length === 0) return;
    getQuestions(basketIds)
      .then((raws) => {
        if (gen !== generation.current) return;
        const views = raws.map((r) => [r.qid, parseQuestion(r.raw)] as const);
        setQuestions((m) => new Map([...m, ...views]));
        if (planRef.current.groups.length === 0) {
          const byId = new Map(views);
          setPlan((p) => ({ ...p, groups: groupsFromBasket(basketIds.map((qid) => ({ qid, kind: byId.get(qid)?.kind ?? "unknown", choiceArity: byId.get(qid)?.choiceArity }))) }));
        }
      })
      .catch((e) => fail(e, gen));
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const reloadLists = useCallback(() => {
    if (!shell) return;
    const gen = generation.current;
    invokeCommand("list_exam_drafts", { libraryRoot })
      .then((l) => gen === generation.current && setDrafts(l))
      .catch((e) => fail(e, gen));
    invokeCommand("list_exam_archives", { libraryRoot })
      .then((l) => gen === generation.current && setArchives(l))
      .catch((e) => fail(e, gen));
  }, [libraryRoot, shell, fail]);

  const reloadTemplates = useCallback(() => {
    if (!shell) return;
    invokeCommand("list_exam_templates", { libraryRoot })
      .then((l) => {
        setTemplates(l);
        setTemplatesRevision((r) => r + 1);
      })
      .catch((e) => setError({ text: t("exam:composer.loadTemplatesFailed", { error: errorDetail(e) }), code: errorCode(e) }));
  }, [libraryRoot, shell, t]);

  useEffect(() => {
    reloadLists();
    reloadTemplates();
  }, [reloadLists, reloadTemplates]);

  // Questions of the plan that the basket does not hold (an opened draft) are fetched for display.
  const qids = planQids(plan);
  const missingKey = qids.filter((q) => !questions.has(q)).join(",");
  useEffect(() => {
    if (!shell || missingKey === "") return;
    const gen = generation.current;
    getQuestions(missingKey.split(","))
      .then((raws) => gen === generation.current && setQuestions((m) => new Map([...m, ...raws.map((r) => [r.qid, parseQuestion(r.raw)] as const)])))
      .catch(() => {});
  }, [missingKey, shell]);

  // The live preview: 250 ms after the eligible plan last changed; only the newest reply counts.
  const key = planKey(plan);
  const eligible = previewEligible(plan);
  useEffect(() => {
    if (!shell) return;
    if (!eligible) {
      previewGate.current.invalidate();
      setPreview((p) => ({ ...p, state: "waiting" }));
      return;
    }
    const timer = setTimeout(() => {
      const ticket = previewGate.current.issue();
      const gen = generation.current;
      setPreview((p) => ({ ...p, state: p.pages.length ? "updating" : "preparing" }));
      const { examId: _id, ...wire } = planRef.current;
      invokeCommand("render_exam_preview", { libraryRoot, sessionId: sessionId.current, plan: wire })
        .then((r) => {
          if (!previewGate.current.accepts(ticket) || gen !== generation.current) return;
          setPreview({ state: "ready", pages: r.pagePaths, stats: { pages: r.pageCount, ms: r.durationMs, cache: r.cacheHits } });
        })
        .catch((e) => {
          if (!previewGate.current.accepts(ticket) || gen !== generation.current) return;
          setPreview((p) => ({ ...p, state: "error", error: errorDetail(e) }));
        });
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [key, eligible, libraryRoot, shell]);

  const close = useCallback(async () => {
    if (busyRef.current) return;
    if (tex?.edited && !(await confirmDialog(t("exam:composer.discardTexChanges")))) return;
    generation.current++;
    previewGate.current.invalidate();
    saver.reset();
    if (shell) invokeQuiet("clear_exam_preview_session", { libraryRoot, sessionId: sessionId.current }).catch(() => {});
    props.onClose();
  }, [tex, t, saver, shell, libraryRoot, props]);

  useEffect(() => escapeLayers.register(() => void close()), [close]);

  // The export button's clock.
  useEffect(() => {
    if (busy !== "export") return;
    const start = Date.now();
    setElapsedMs(0);
    const timer = setInterval(() => setElapsedMs(Date.now() - start), 1000);
    return () => clearInterval(timer);
  }, [busy]);

  const showPdf = async (r: ExamRenderResult, gen: number) => {
    const bytes = await invokeCommand("read_exam_pdf", { pdfPath: r.pdfPath });
    if (gen !== generation.current) return;
    setResult(r);
    setPdfBytes(bytes);
  };

  const exportPdf = async () => {
    if (busyRef.current) return;
    setNotice(null);
    if (!shell) {
      setError({ text: T.noShellPdf });
      return;
    }
    const refusal = exportRefusal(plan);
    if (refusal) {
      setError({ text: INPUT_PREFIX + t(refusal), code: "E_INPUT" });
      return;
    }
    busyRef.current = "export";
    setBusy("export");
    setError(null);
    const gen = generation.current;
    const snapshot = plan;
    const revision = templatesRevision;
    try {
      const { examId: _id, ...wire } = snapshot;
      const composed = await invokeCommand("compose_exam", { libraryRoot, plan: wire });
      if (gen !== generation.current) return;
      reloadLists();
      const r = await invokeCommand("render_exam_pdf", { libraryRoot, examId: composed.examId, opts: { allowMissing: snapshot.allowMissing ?? false, keepIntermediates: true } });
      if (gen !== generation.current) return;
      await showPdf(r, gen);
      setExportedExamId(composed.examId);
      setExported({ planKey: planKey(snapshot), templatesRevision: revision });
      setTex(typeof r.texSource === "string" ? { source: r.texSource, edited: false } : null);
      if (typeof r.estimatedDurationMs === "number") setEstimateMs(r.estimatedDurationMs);
      captureTelemetry("exam.exported", { durationMs: r.durationMs, variant: snapshot.variant });
    } catch (e) {
      fail(e, gen);
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };

  const recompile = async (fromSource: boolean) => {
    if (busyRef.current || !exportedExamId) return;
    if (!fromSource && tex?.edited && !(await confirmDialog(t("exam:composer.discardTexChanges")))) return;
    busyRef.current = "compile";
    setBusy("compile");
    setError(null);
    const gen = generation.current;
    try {
      const r = fromSource
        ? await invokeCommand("render_exam_pdf_from_source", { libraryRoot, examId: exportedExamId, sourceTex: tex?.source ?? "" })
        : await invokeCommand("render_exam_pdf", { libraryRoot, examId: exportedExamId, opts: { allowMissing: plan.allowMissing ?? false, keepIntermediates: true, variantOverride: plan.variant } });
      if (gen !== generation.current) return;
      await showPdf(r, gen);
      if (fromSource) setTex((x) => (x ? { ...x, edited: false } : x));
      else setTex(typeof r.texSource === "string" ? { source: r.texSource, edited: false } : null);
      setExported({ planKey: planKey(plan), templatesRevision });
    } catch (e) {
      fail(e, gen);
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };

  const stale = pdfStale(exported, plan, templatesRevision, tex?.edited ?? false);

  const savePdf = async () => {
    if (!result || stale) return;
    const dest = await saveDialog({ defaultPath: saveName(plan.name, "paper", "pdf"), filters: [{ name: "PDF", extensions: ["pdf"] }] });
    if (!dest) return;
    try {
      await invokeCommand("copy_exam_pdf", { libraryRoot, sourcePath: result.pdfPath, destinationPath: dest });
      setNotice(t("exam:composer.exportPdfSuccess", { path: dest }));
    } catch (e) {
      fail(e);
    }
  };

  const saveTex = async () => {
    const dest = await saveDialog({ defaultPath: saveName(plan.name, "paper", "tex"), filters: [{ name: "TeX", extensions: ["tex"] }] });
    if (!dest) return;
    try {
      if (tex?.edited) await invokeCommand("export_exam_tex", { sourceTex: tex.source, destinationPath: dest });
      else if (result?.texPath) await invokeCommand("copy_exam_tex", { libraryRoot, sourcePath: result.texPath, destinationPath: dest });
      else if (tex) await invokeCommand("export_exam_tex", { sourceTex: tex.source, destinationPath: dest });
      setNotice(t("exam:composer.exportTexSuccess", { path: dest }));
    } catch (e) {
      fail(e);
    }
  };

  const saveBundle = async () => {
    if (!result || stale) return;
    const dest = await saveDialog({ defaultPath: saveName(plan.name, "kovrin-exam", "zip"), filters: [{ name: "ZIP", extensions: ["zip"] }] });
    if (!dest) return;
    try {
      const r = await invokeCommand("export_exam_bundle", { libraryRoot, pdfPath: result.pdfPath, texPath: result.texPath ?? null, destinationPath: dest });
      setNotice(`${t("exam:composer.exportBundleSuccess", { path: r.outPath })} · ${T.bundleWritten(r.files.length)}`);
    } catch (e) {
      fail(e);
    }
  };

  const openDraft = async (item: ExamArchiveListItem, asCopy: boolean) => {
    const gen = ++generation.current;
    previewGate.current.invalidate();
    try {
      const loaded = await invokeCommand("load_exam_draft", { libraryRoot, draftId: item.examId });
      if (gen !== generation.current) return;
      const next = withTotal(asCopy ? { ...loaded, examId: undefined } : loaded);
      saver.reset(asCopy ? null : next);
      setPlanState(next);
      if (asCopy) saver.changed(next);
      setResult(null);
      setPdfBytes(null);
      setExported(null);
      setTex(null);
      setExportedExamId(null);
    } catch (e) {
      setError({ text: t("exam:composer.openDraftFailed", { error: errorDetail(e) }), code: errorCode(e) });
    }
  };

  const deleteTemplate = async (id: string) => {
    if (!(await confirmDialog(t("exam:templateSelector.confirmDelete", { name: id })))) return;
    try {
      await invokeCommand("delete_exam_template", { libraryRoot, id });
      if (plan.template === id) setPlan((p) => ({ ...p, template: null }));
    } catch (e) {
      setError({ text: t("exam:templateSelector.deleteFailed", { error: errorDetail(e) }), code: errorCode(e) });
    }
    reloadTemplates();
  };

  const editTemplate = async (id: string) => {
    try {
      const wire = await invokeCommand("load_exam_template", { libraryRoot, id });
      setTemplateDialog({ creating: false, form: { id, wire: { ...emptyTemplateForm().wire, ...wire } } });
    } catch (e) {
      setError({ text: t("exam:templateSelector.loadFailed", { error: errorDetail(e) }), code: errorCode(e) });
    }
  };

  const blocker = exportBlocker(plan);
  const total = planTotal(plan);
  const template = templates.find((x) => x.id === (plan.template ?? "default"));
  const progress = exportProgress(elapsedMs, estimateMs);
  const stem = (qid: string) => questions.get(qid)?.stem?.slice(0, 80) ?? t("exam:groupsEditor.stemNotLoaded");
  const setGroup = (gi: number, change: (g: ExamPlan["groups"][number]) => ExamPlan["groups"][number]) => setPlan((p) => ({ ...p, groups: p.groups.map((g, j) => (j === gi ? change(g) : g)) }));

  if (handoutOpen) return <HandoutEditor libraryRoot={libraryRoot} subject={plan.subject} qids={basketIds.length ? basketIds : qids} onClose={() => setHandoutOpen(false)} />;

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
        <button type="button" data-testid="composer-handout" onClick={() => setHandoutOpen(true)}>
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
          {error.code ? ` (${error.code})` : ""}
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
              <button type="button" data-testid="template-create" onClick={() => setTemplateDialog({ creating: true, form: emptyTemplateForm() })}>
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
                      <span className="kv-composer-stem">{stem(item.qid)}</span>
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
          <PaperCanvas plan={plan} stem={stem} />
          <div className="kv-composer-preview" data-testid="live-preview" data-state={preview.state}>
            <h3>{t("exam:livePreview.title")}</h3>
            <p className="kv-composer-note">{t("exam:livePreview.layoutNote")}</p>
            {template?.hasRawPreamble ? <p className="kv-composer-note">{t("exam:livePreview.preambleNotice")}</p> : null}
            {!shell ? <p>{t("exam:pdfPreview.devOnlyNote")}</p> : null}
            {preview.state === "waiting" ? <p>{t("exam:livePreview.waiting")}</p> : null}
            {preview.state === "preparing" ? <p>{t("exam:livePreview.preparing")}</p> : null}
            {preview.state === "updating" ? <p>{t("exam:livePreview.updating")}</p> : null}
            {preview.state === "error" ? <p className="kv-composer-error">{t("exam:livePreview.error", { error: preview.error ?? "" })}</p> : null}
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
              <textarea data-testid="tex-source" rows={14} value={tex.source} onChange={(e) => setTex({ source: e.target.value, edited: true })} />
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
              <p className="kv-composer-note" data-testid="pdf-path" title={t("exam:pdfPreview.fullPathTitle", { path: result.pdfPath })}>
                {result.pdfPath}
              </p>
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
          onCancel={() => setTemplateDialog(null)}
          onSaved={(id) => {
            setTemplateDialog(null);
            reloadTemplates();
            if (templateDialog.creating) setPlan((p) => ({ ...p, template: id }));
          }}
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

// The editing view of the paper: the same plan as pages, answers always shown.
function PaperCanvas({ plan, stem }: { plan: ExamPlan; stem: (qid: string) => string }) {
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
              return (
                <p key={`${it.qid}-${n}`} style={{ marginBottom: `${it.spacingAfterMm ?? 0}mm` }}>
                  {n}. ({it.score} 分) {stem(it.qid)}
                </p>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}

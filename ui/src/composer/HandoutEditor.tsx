// The handout editor, a full-window layer above the composer: the handout's settings and
// blocks on the left, the block structure (not the typeset pages) and the local PDF on the
// right. Any edit drops the shown PDF, which then no longer matches. The state and the calls are
// the controller's (./handout); this view draws them.
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { getQuestions } from "../ipc/invoke";
import { invokeCommand, isShell, saveDialog } from "../shared/backend";
import { ErrorDetails } from "../shared/ErrorDetails";
import { useToastsIfAny } from "../shared/toasts";
import { useController } from "../shared/useController";
import { parseIdList, type HandoutBlock } from "../model/examPlan";
import { HandoutController, handoutLabels, type HandoutDeps, type LabelledQuestion } from "./handout";
import { PdfViewer } from "./PdfViewer";

const GENERATE = "生成本地 PDF";
const SAVE_AS = "另存 PDF";
const NO_SLIDES = "幻灯片不可用";

export function HandoutEditor(props: { libraryRoot: string; subject: string; qids: string[]; onClose: () => void }) {
  const { t } = useTranslation();
  const toasts = useToastsIfAny();
  const deps: HandoutDeps = { invoke: invokeCommand, shell: isShell, saveDialog, libraryRoot: props.libraryRoot, t: (k, v) => t(k, v ?? {}), toast: toasts?.push, getQuestions };
  const c = useController((d: HandoutDeps) => new HandoutController(d, props.subject, props.qids), deps);
  const { plan, pdf, busy, error, errorDetails, notice, warnings } = useSyncExternalStore(c.subscribe, c.state, c.state);
  const labelled = handoutLabels(plan.blocks);

  return (
    <div className="kv-composer kv-handout" role="dialog" aria-modal="true" aria-label={t("exam:handout.title")} data-testid="handout-editor">
      <header className="kv-composer-header">
        <button type="button" data-testid="handout-close" onClick={props.onClose} aria-label={t("exam:handout.close")}>
          ×
        </button>
        <h2>{t("exam:handout.title")}</h2>
        <span className="kv-composer-spacer" />
        {pdf ? (
          <button type="button" data-testid="handout-save-pdf" onClick={() => void c.saveAs()}>
            {SAVE_AS}
          </button>
        ) : null}
        <button type="button" className="kv-primary" data-testid="handout-generate" disabled={busy} onClick={() => void c.generate()}>
          {busy ? t("exam:handout.rendering") : GENERATE}
        </button>
      </header>
      {error ? (
        <div className="kv-composer-error" data-testid="handout-error">
          {error}
          {errorDetails ? <ErrorDetails testId="handout-error-details" text={errorDetails} /> : null}
        </div>
      ) : null}
      {notice ? <div className="kv-composer-notice">{notice}</div> : null}
      {warnings.map((w) => (
        <p key={w} className="kv-composer-warning" data-testid="handout-warning">
          {w}
        </p>
      ))}
      <div className="kv-composer-body">
        <section className="kv-composer-left">
          <label>
            {t("exam:handout.name")}
            <input data-testid="handout-title" value={plan.title} onChange={(e) => c.edit((p) => ({ ...p, title: e.target.value }))} />
          </label>
          <label>
            {t("exam:handout.answerDisplay")}
            <select value={plan.answerDisplay} onChange={(e) => c.edit((p) => ({ ...p, answerDisplay: e.target.value as typeof p.answerDisplay }))}>
              <option value="hidden">{t("exam:handout.answerHidden")}</option>
              <option value="inline">{t("exam:handout.answerInline")}</option>
              <option value="appendix">{t("exam:handout.answerAppendix")}</option>
            </select>
          </label>
          <label>
            <input type="checkbox" checked={plan.showSource} onChange={(e) => c.edit((p) => ({ ...p, showSource: e.target.checked }))} />
            {t("exam:handout.showSource")}
          </label>
          <label>
            <input type="checkbox" checked={plan.showDifficulty} onChange={(e) => c.edit((p) => ({ ...p, showDifficulty: e.target.checked }))} />
            {t("exam:handout.showDifficulty")}
          </label>
          <h3>{t("exam:handout.blocks")}</h3>
          <ol data-testid="handout-blocks">
            {plan.blocks.map((b, i) => (
              <li key={i} data-kind={b.kind}>
                <strong>{t(`exam:handout.${b.kind}`)}</strong>
                <BlockFields block={b} onChange={(nb) => c.setBlock(i, nb)} />
                <button type="button" onClick={() => c.removeBlock(i)}>
                  {t("exam:handout.removeBlock")}
                </button>
              </li>
            ))}
          </ol>
          <div className="kv-composer-row">
            <button type="button" onClick={() => c.add({ kind: "cover", subtitle: null })}>
              {t("exam:handout.addCover")}
            </button>
            <button type="button" onClick={() => c.add({ kind: "heading", text: "", level: 1 })}>
              {t("exam:handout.addHeading")}
            </button>
            <button type="button" onClick={() => c.add({ kind: "knowledgeSummary", text: "" })}>
              {t("exam:handout.addSummary")}
            </button>
            <button type="button" onClick={() => c.add({ kind: "example", qid: "", variationQids: [] })}>
              {t("exam:handout.addExample")}
            </button>
            <button type="button" onClick={() => c.add({ kind: "practice", qids: [] })}>
              {t("exam:handout.addPractice")}
            </button>
            <button type="button" onClick={() => c.add({ kind: "pageBreak" })}>
              {t("exam:handout.addPageBreak")}
            </button>
          </div>
        </section>
        <section className="kv-composer-right">
          <h3>{t("exam:handout.contentPreview")}</h3>
          <p className="kv-composer-note">{t("exam:handout.previewNote")}</p>
          <p className="kv-composer-note">{NO_SLIDES}</p>
          <ul data-testid="handout-structure">
            {plan.blocks.map((b, i) => (
              <li key={i}>{outline(b, labelled[i], (q) => c.questionName(q), t)}</li>
            ))}
          </ul>
          {pdf ? <PdfViewer bytes={pdf.bytes} testId="handout-pdf" /> : null}
        </section>
      </div>
    </div>
  );
}

// One line of the block structure; a block of questions names each by its label and the start
// of its stem, as the handout prints them.
function outline(b: HandoutBlock, questions: LabelledQuestion[], name: (q: LabelledQuestion) => string, t: (k: string) => string): string {
  switch (b.kind) {
    case "heading":
      return `${"#".repeat(Math.max(1, b.level))} ${b.text}`;
    case "knowledgeSummary":
      return `${t("exam:handout.knowledgeSummary")}: ${b.text}`;
    case "example":
    case "practice": {
      const named = questions.filter((q) => q.qid !== "").map(name);
      return named.length ? named.join("；") : t(`exam:handout.${b.kind}`);
    }
    default:
      return t(`exam:handout.${b.kind}`);
  }
}

function BlockFields({ block, onChange }: { block: HandoutBlock; onChange: (b: HandoutBlock) => void }) {
  const { t } = useTranslation();
  switch (block.kind) {
    case "cover":
      return <input placeholder={t("exam:handout.subtitle")} value={block.subtitle ?? ""} onChange={(e) => onChange({ ...block, subtitle: e.target.value || null })} />;
    case "heading":
      return (
        <>
          <input placeholder={t("exam:handout.headingText")} value={block.text} onChange={(e) => onChange({ ...block, text: e.target.value })} />
          <select aria-label={t("exam:handout.level")} value={block.level} onChange={(e) => onChange({ ...block, level: Number(e.target.value) })}>
            {[1, 2, 3].map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        </>
      );
    case "knowledgeSummary":
      return <textarea data-testid="handout-summary" value={block.text} onChange={(e) => onChange({ ...block, text: e.target.value })} />;
    case "example":
      return (
        <>
          <input aria-label={t("exam:handout.questionId")} value={block.qid} onChange={(e) => onChange({ ...block, qid: e.target.value.trim() })} />
          <IdsField label={t("exam:handout.variationIds")} ids={block.variationQids} onChange={(ids) => onChange({ ...block, variationQids: ids })} />
        </>
      );
    case "practice":
      return <IdsField label={t("exam:handout.practiceIds")} ids={block.qids} onChange={(ids) => onChange({ ...block, qids: ids })} />;
    default:
      return null;
  }
}

function IdsField(props: { label: string; ids: string[]; onChange: (ids: string[]) => void }) {
  const [text, setText] = useState(props.ids.join(", "));
  return (
    <input
      aria-label={props.label}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        props.onChange(parseIdList(e.target.value));
      }}
    />
  );
}

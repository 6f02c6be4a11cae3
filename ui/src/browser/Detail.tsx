// The question detail, in the inspector or the right sheet: the question as the library holds
// it (read with `get_questions`, parsed in the page), its content with media, the answer, the
// analyses with their labels, the reference solution and the fields of its META block, with
// the actions basket, edit, AI assistant, trash or restore, and close.
import { useEffect, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { captureTelemetry } from "../ipc/invoke";
import { mediaKindOf } from "../render/questionText";
import { MediaGallery, QuestionText } from "../render/QuestionText";
import type { SubQuestion } from "../model/questionSource";
import { useController } from "../shared/useController";
import type { Invoke } from "../ipc/commands";
import { AiMenu } from "./AiMenu";
import type { Basket } from "./basket";
import "./detail.css";
import { analysisHeading, choiceLetter } from "../render/questionParts";
import { answerSummary, detailSections } from "./detailView";
import { DetailController } from "./questionReads";

export interface DetailProps {
  questionId: string;
  invoke: Invoke;
  /** Raised after saves and AI changes: the question is read again. */
  revision: number;
  basket: Basket;
  query?: string;
  trashed?: boolean;
  /** Trash or restore; without it the action is not offered. */
  onToggleTrash?: () => void;
  /** Opens the editor; without it the action is not offered. */
  onEdit?: () => void;
  onClose: () => void;
}

function Part({ part, questionId, query }: { part: SubQuestion; questionId: string; query?: string }) {
  return (
    <>
      <QuestionText tex={part.stem} query={query} questionId={questionId} />
      {part.choices.length > 0 && (
        <ol className="kv-detail-choices">
          {part.choices.map((c, i) => (
            <li key={i} data-correct={c.correct || undefined}>
              <span className="kv-choice-letter">{choiceLetter(i)}.</span>
              <QuestionText tex={c.text} query={query} questionId={questionId} />
            </li>
          ))}
        </ol>
      )}
    </>
  );
}

export function Detail(props: DetailProps) {
  const { questionId, invoke, revision, basket, query } = props;
  const { t } = useTranslation();
  const c = useController((d: { invoke: Invoke }) => new DetailController(d), { invoke });
  const { loaded } = useSyncExternalStore(c.subscribe, c.state, c.state);

  useEffect(() => {
    captureTelemetry("question.viewed");
  }, [questionId]);
  // Only the reply for the question shown now is applied.
  useEffect(() => void c.load(questionId), [c, questionId, revision, invoke]);

  const inBasket = basket.has(questionId);
  const actions = (
    <div className="kv-detail-actions" role="toolbar">
      <button type="button" className="kv-detail-basket" aria-pressed={inBasket} onClick={() => basket.toggle(questionId)}>
        {t(inBasket ? "library:detail.removeFromBasket" : "library:detail.addToBasket")}
      </button>
      {props.onEdit && (
        <button type="button" className="kv-detail-edit" onClick={props.onEdit}>
          {t("library:detail.editQuestion")}
        </button>
      )}
      {loaded.kind === "question" && <AiMenu questionId={questionId} />}
      {props.onToggleTrash && (
        <button type="button" className="kv-detail-trash" onClick={props.onToggleTrash}>
          {t(props.trashed ? "library:detail.restore" : "library:detail.moveToTrash")}
        </button>
      )}
      <button type="button" className="kv-detail-close" aria-label={t("library:detail.close")} onClick={props.onClose}>
        {t("library:detail.close")}
      </button>
    </div>
  );

  if (loaded.kind !== "question") {
    return (
      <article className="kv-detail" data-qid={questionId} aria-busy={loaded.kind === "loading" || undefined}>
        {actions}
        {loaded.kind === "failed" && <p className="kv-detail-error" role="alert">{loaded.detail}</p>}
        {/* Until the record is read (or when the library no longer holds it) the id stands in. */}
        {loaded.kind !== "failed" && <p className="kv-empty-hint">{questionId}</p>}
      </article>
    );
  }
  const q = loaded.question;
  const answer = answerSummary(q, t);
  // Pictures of the text are drawn in place and media of analyses in their blocks; the
  // gallery holds the question's other files.
  const media = q.media.filter((f) => !q.analysis.some((a) => a.type !== "text" && a.content === f)).map((filename) => ({ filename, kind: mediaKindOf(filename) }));
  return (
    <article className="kv-detail" data-qid={questionId}>
      {actions}
      <section className="kv-detail-content" aria-label={t("library:detail.contentRegion")}>
        <span className="kv-q-type">{q.type}</span>
        <Part part={q} questionId={q.id} query={query} />
        {q.problems.length > 0 && (
          <ol className="kv-detail-problems">
            {q.problems.map((p, i) => (
              <li key={i}>
                <Part part={p} questionId={q.id} query={query} />
                {/* A sub-question's own solution is the reference solution of that part. */}
                {p.solution !== undefined && p.solution.trim() !== "" && (
                  <div className="kv-detail-solution kv-detail-part-solution">
                    <h4>{t("library:detail.referenceAnswer")}</h4>
                    <QuestionText tex={p.solution} query={query} questionId={q.id} />
                  </div>
                )}
              </li>
            ))}
          </ol>
        )}
        {media.length > 0 && (
          <div className="kv-detail-media">
            <h3>{t("library:detail.mediaTitle")}</h3>
            <MediaGallery items={media} questionId={q.id} />
          </div>
        )}
      </section>
      {answer !== undefined && (
        <section className="kv-detail-answer">
          <h3>{t("SharedTerms:answer")}</h3>
          {/* Blanks and META answers are question text: their formulas are typeset. */}
          <QuestionText tex={answer} query={query} questionId={q.id} />
        </section>
      )}
      {q.analysis.length > 0 && (
        <section className="kv-detail-analyses">
          <h3>{t("library:detail.analysis")}</h3>
          {q.analysis.map((a, i) => (
            <div key={i} className="kv-detail-analysis" data-type={a.type}>
              <h4>{analysisHeading(a, t)}</h4>
              {a.type === "text" ? (
                <QuestionText tex={a.content} query={query} questionId={q.id} />
              ) : (
                <MediaGallery items={[{ filename: a.content, kind: mediaKindOf(a.content) }]} questionId={q.id} />
              )}
            </div>
          ))}
        </section>
      )}
      {q.solution !== undefined && q.solution.trim() !== "" && (
        <section className="kv-detail-solution">
          <h3>{t("library:detail.referenceAnswer")}</h3>
          <QuestionText tex={q.solution} query={query} questionId={q.id} />
        </section>
      )}
      {detailSections(q, t).map((s) => (
        <section key={s.name} className={`kv-detail-fields kv-detail-${s.name}`}>
          <h3>{s.title}</h3>
          <dl>
            {s.rows.map(([label, value]) => (
              <div key={label} className="kv-detail-row">
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        </section>
      ))}
    </article>
  );
}

// A whole question drawn as a teacher reads it, every piece through the question text display:
// the stem, the choices with their letters (the correct ones marked), the answers of the blanks,
// each sub-question with its own pieces and solution, the solution and the analyses. META lines
// are never part of it. Pieces named in `changed` (keys of questionParts) are marked.
//
//   <WholeQuestion question={parseQuestion(text)} questionId={id} changed={changedParts(a, b)} />
import { useTranslation } from "react-i18next";
import type { QuestionView, SubQuestion } from "../model/questionSource";
import { QuestionText } from "./QuestionText";
import { analysisHeading, choiceLetter } from "./questionParts";

export interface WholeQuestionProps {
  question: QuestionView;
  questionId?: string;
  /** The keys of the pieces to mark as changed. */
  changed?: ReadonlySet<string>;
  /** Whether the analyses are shown (they are unless told otherwise). */
  analyses?: boolean;
  /** An answer line shown after the question's own pieces in place of the blanks' answers
   *  (a paper's answer: the correct letters, the judgement, the blanks or the stored answer). */
  answer?: string;
  className?: string;
}

type Mark = (key: string) => { "data-part": string; "data-changed"?: "" };

function OwnParts({ part, prefix, questionId, mark, answer }: { part: SubQuestion; prefix: string; questionId?: string; mark: Mark; answer?: string }) {
  const { t } = useTranslation();
  const blanks = answer ?? (part.blanks.some((b) => b.trim() !== "") ? part.blanks.join("；") : undefined);
  return (
    <>
      {part.stem.trim() !== "" && (
        <div className="kv-q-part kv-q-stem" {...mark(`${prefix}stem`)}>
          <QuestionText tex={part.stem} questionId={questionId} />
        </div>
      )}
      {part.choices.length > 0 && (
        <ol className="kv-q-choices">
          {part.choices.map((c, i) => (
            <li key={i} className="kv-q-part" data-correct={c.correct || undefined} {...mark(`${prefix}choice.${i}`)}>
              <span className="kv-choice-letter">{choiceLetter(i)}.</span>
              <QuestionText tex={c.text} questionId={questionId} />
            </li>
          ))}
        </ol>
      )}
      {blanks !== undefined && blanks.trim() !== "" && (
        <div className="kv-q-part kv-q-blanks" {...mark(`${prefix}blanks`)}>
          <span className="kv-q-label">{t("SharedTerms:answer")}：</span>
          <QuestionText tex={blanks} questionId={questionId} inline />
        </div>
      )}
    </>
  );
}

function Solution({ tex, part, questionId, mark }: { tex: string; part: string; questionId?: string; mark: Mark }) {
  const { t } = useTranslation();
  return (
    <div className="kv-q-part kv-q-solution" {...mark(part)}>
      <div className="kv-q-label">{t("library:detail.referenceAnswer")}</div>
      <QuestionText tex={tex} questionId={questionId} />
    </div>
  );
}

export function WholeQuestion({ question: q, questionId, changed, analyses = true, answer, className }: WholeQuestionProps) {
  const { t } = useTranslation();
  const mark: Mark = (key) => (changed?.has(key) ? { "data-part": key, "data-changed": "" } : { "data-part": key });
  return (
    <div className={className ? `kv-whole-question ${className}` : "kv-whole-question"}>
      <OwnParts part={q} prefix="" questionId={questionId} mark={mark} answer={answer} />
      {q.problems.length > 0 && (
        <ol className="kv-q-problems">
          {q.problems.map((p, i) => (
            <li key={i}>
              <OwnParts part={p} prefix={`problem.${i}.`} questionId={questionId} mark={mark} />
              {p.solution !== undefined && <Solution tex={p.solution} part={`problem.${i}.solution`} questionId={questionId} mark={mark} />}
            </li>
          ))}
        </ol>
      )}
      {q.solution !== undefined && <Solution tex={q.solution} part="solution" questionId={questionId} mark={mark} />}
      {analyses &&
        q.analysis.map((a, i) => (
          <div key={i} className="kv-q-part kv-q-analysis" data-type={a.type} {...mark(`analysis.${i}`)}>
            <div className="kv-q-label">{analysisHeading(a, t)}</div>
            {a.type === "text" ? <QuestionText tex={a.content} questionId={questionId} /> : <span>{a.content}</span>}
          </div>
        ))}
    </div>
  );
}

// The result of an AI action waiting for the user: a written reply laid out from its Markdown
// with its formulas typeset (never taken as HTML), a variant as the source it is, with the
// buttons that apply or dismiss it. A result that would write over the
// question's own analysis asks once more, showing the text it would replace.
import { useState } from "react";
import type { AiResult } from "./actions";
import { AI_PURPOSE_LABELS } from "./actions";
import { AiText } from "./AiText";
import { QuestionText } from "../render/QuestionText";

export interface AiResultDialogProps {
  result: AiResult;
  /** The analysis text that applying would replace, when there is one. */
  replaces?: string;
  onApply(): void;
  onDismiss(): void;
}

function Field({ name, value }: { name: string; value: string }) {
  return (
    <div className="ai-result-field">
      <span className="ai-result-name">{name}</span>
      <span className="ai-result-value">{value}</span>
    </div>
  );
}

function Body({ result }: { result: AiResult }) {
  switch (result.purpose) {
    case "explain":
      return <AiText text={result.text} />;
    case "variant":
      return <pre className="ai-result-source">{result.tex}</pre>;
    case "difficulty":
      return (
        <>
          <Field name="难度" value={String(result.difficulty)} />
          <Field name="理由" value={result.reason} />
        </>
      );
    case "polish":
      return result.issues.length === 0 ? (
        <p>未发现问题</p>
      ) : (
        <table className="ai-polish-issues">
          <thead>
            <tr>
              <th>位置</th>
              <th>类型</th>
              <th>原文</th>
              <th>建议</th>
            </tr>
          </thead>
          <tbody>
            {result.issues.map((i, n) => (
              <tr key={n}>
                <td>{i.location}</td>
                <td>{i.type}</td>
                <td>{i.original}</td>
                <td>{i.suggested}</td>
              </tr>
            ))}
          </tbody>
        </table>
      );
    case "extract":
      return (
        <ul className="ai-result-points">
          {result.points.map((p, n) => (
            <li key={n}>{p}</li>
          ))}
        </ul>
      );
    case "classify":
      return (
        <>
          <Field name="学段" value={result.stage} />
          <Field name="章节" value={result.chapter} />
          <Field name="知识点" value={result.knowledge} />
          <Field name="难度" value={String(result.difficulty)} />
          <Field name="理由" value={result.reason} />
        </>
      );
    case "solve":
      return (
        <>
          <AiText text={result.solution} />
          <AiText text={result.analysis} />
          <ul className="ai-result-points">
            {result.points.map((p, n) => (
              <li key={n}>{p}</li>
            ))}
          </ul>
        </>
      );
  }
}

export function AiResultDialog({ result, replaces, onApply, onDismiss }: AiResultDialogProps) {
  const [confirming, setConfirming] = useState(false);
  return (
    <div role="dialog" aria-label={`AI ${AI_PURPOSE_LABELS[result.purpose]}`} className="ai-result-dialog">
      <h3>{`AI ${AI_PURPOSE_LABELS[result.purpose]}`}</h3>
      <Body result={result} />
      {confirming && replaces !== undefined ? (
        <div className="ai-result-replaces" role="alert">
          <p>这道题已有解析，应用后将被替换：</p>
          <QuestionText tex={replaces} />
          <div className="ai-result-actions">
            <button type="button" className="ai-result-replace" onClick={onApply}>
              替换现有解析
            </button>
            <button type="button" className="ai-result-keep" onClick={() => setConfirming(false)}>
              保留原解析
            </button>
          </div>
        </div>
      ) : (
        <div className="ai-result-actions">
          <button type="button" onClick={() => (replaces !== undefined ? setConfirming(true) : onApply())}>
            {result.purpose === "polish" ? "知道了" : result.purpose === "variant" ? "放入待审核" : "应用"}
          </button>
          <button type="button" onClick={onDismiss}>
            放弃
          </button>
        </div>
      )}
    </div>
  );
}

// One answer of the question-bank assistant: its text as text, each confirmed citation a link
// that opens the question, any other citation marked invalid; then the notes under it.
import { answerPieces, type Message } from "./assistant";

export interface AssistantAnswerProps {
  message: Message;
  /** Opens a cited question (the screens leave their special views for the library first). */
  onOpen(qid: string): void;
  text(key: string, values?: Record<string, unknown>): string;
}

export function AssistantAnswer({ message, onOpen, text }: AssistantAnswerProps) {
  const pieces = answerPieces(message.content, message.citations);
  return (
    <div className="rag-answer">
      <p className="rag-answer-text">
        {pieces.map((p, n) =>
          "text" in p ? (
            <span key={n}>{p.text}</span>
          ) : p.valid ? (
            <button key={n} type="button" className="rag-citation" onClick={() => onOpen(p.qid)}>
              {`[${p.qid}]`}
            </button>
          ) : (
            <span key={n} className="rag-citation-invalid" title={text("ai:rag.invalidCitation", { id: p.qid })}>
              {`[${p.qid}]`}
            </span>
          ),
        )}
      </p>
      {message.reusedHistory ? <p className="rag-note">{text("ai:rag.reusedHistory")}</p> : null}
      {message.truncated ? <p className="rag-note">{text("ai:rag.truncated")}</p> : null}
      {message.costCny !== undefined && message.costCny > 0 ? (
        <p className="rag-note">{text("ai:rag.cost", { cost: message.costCny.toFixed(4) })}</p>
      ) : null}
    </div>
  );
}

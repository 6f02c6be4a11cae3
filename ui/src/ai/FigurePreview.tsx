// The outcome of a figure generation: the compiled picture with its insert button, or the
// failure with the compiler's diagnostics as text.
import { assetUrlOf } from "../ipc/shell";
import type { FigureOutcome } from "./figure";

export interface FigurePreviewProps {
  outcome: FigureOutcome;
  onInsert(): void;
  text(key: string, values?: Record<string, unknown>): string;
}

export function FigurePreview({ outcome, onInsert, text }: FigurePreviewProps) {
  if (!outcome.success || !outcome.pngPath) {
    return (
      <div className="figure-failed" role="alert">
        <p>{text("editor:editorView.tikzFailed", { attempts: outcome.attempts })}</p>
        <pre className="figure-diagnostics">{outcome.diagnostics.join("\n")}</pre>
      </div>
    );
  }
  return (
    <div className="figure-preview">
      <p>{text("editor:editorView.tikzSuccess", { attempts: outcome.attempts })}</p>
      <img src={assetUrlOf(outcome.pngPath)} alt={text("editor:editorView.tikzPreviewAlt")} />
      <button type="button" onClick={onInsert}>
        {text("editor:editorView.tikzInsert")}
      </button>
    </div>
  );
}

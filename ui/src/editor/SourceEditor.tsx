// The source editor: CodeMirror with the TeX mode for the question language, its own undo
// history, and the back end's lint findings marked on their lines.
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { StreamLanguage } from "@codemirror/language";
import { stex } from "@codemirror/legacy-modes/mode/stex";
import { lintGutter, setDiagnostics, type Diagnostic } from "@codemirror/lint";
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useRef } from "react";
import type { LintItem } from "./editorLogic";

/** The findings as CodeMirror diagnostics: a finding with a line marks that whole line. */
export function diagnosticsOf(doc: EditorState["doc"], items: LintItem[]): Diagnostic[] {
  return items.map((item) => {
    const line = doc.line(Math.min(Math.max(item.line ?? 1, 1), doc.lines));
    return { from: line.from, to: line.to, severity: item.severity, source: item.rule, message: `${item.rule} ${item.message}` };
  });
}

export interface SourceEditorProps {
  text: string;
  onChange(text: string): void;
  diagnostics: LintItem[];
  dark?: boolean;
  readOnly?: boolean;
  /** When given, the editor takes the focus as it appears, with the caret at this offset. */
  focusAt?: number;
}

function pageIsDark(): boolean {
  return typeof document !== "undefined" && document.documentElement.classList.contains("dark");
}

export function SourceEditor({ text, onChange, diagnostics, dark, readOnly, focusAt }: SourceEditorProps) {
  const host = useRef<HTMLDivElement | null>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    if (!host.current) return;
    const v = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: text,
        extensions: [
          lineNumbers(),
          history(),
          keymap.of([...defaultKeymap, ...historyKeymap]),
          StreamLanguage.define(stex),
          lintGutter(),
          EditorView.lineWrapping,
          EditorState.readOnly.of(readOnly ?? false),
          // Without a word from the caller the editor follows the page's own theme.
          EditorView.theme({ "&": { height: "100%" }, ".cm-scroller": { overflow: "auto" } }, { dark: dark ?? pageIsDark() }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) changed.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    if (focusAt !== undefined) {
      v.dispatch({ selection: { anchor: Math.min(Math.max(focusAt, 0), v.state.doc.length) } });
      v.focus();
    }
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor is made once; later texts arrive through the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A text set from outside (META form, media, figure) replaces the document as one change, so
  // that undo takes it back.
  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const current = v.state.doc.toString();
    if (current !== text) v.dispatch({ changes: { from: 0, to: current.length, insert: text } });
  }, [text]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    v.dispatch(setDiagnostics(v.state, diagnosticsOf(v.state.doc, diagnostics)));
  }, [diagnostics]);

  return <div className="kv-source-editor" ref={host} />;
}

// The whiteboard (白板讲解): a full-screen drawing surface over a summary of a question's stem,
// with a pen in a few colours and text notes (Enter confirms a note, Escape drops it). What is
// drawn lives only as long as the board is open: nothing is stored.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../../shared/escape";
import { StemsController, type StemsDeps } from "../questionReads";
import { useController } from "../../shared/useController";
import type { Invoke } from "../../ipc/commands";
import { QuestionText } from "../../render/QuestionText";
import { COLOURS, OPEN_EVENT, requestedQid, stemSummary, strokePath, type Point } from "./whiteboard";
import "./whiteboard.css";

type Tool = "pen" | "text";

interface Stroke {
  colour: string;
  points: Point[];
}

interface Note {
  x: number;
  y: number;
  colour: string;
  text: string;
}

/** Listens for open requests and shows the board on the question named; one per workspace. */
export function WhiteboardHost({ invoke }: { invoke: Invoke }) {
  const [qid, setQid] = useState<string | null>(null);
  useEffect(() => {
    const onOpen = (e: Event) => {
      const id = requestedQid(e);
      if (id !== null) setQid(id);
    };
    window.addEventListener(OPEN_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_EVENT, onOpen);
  }, []);
  // A new question gets a clean board.
  return qid === null ? null : <Whiteboard key={qid} qid={qid} invoke={invoke} onClose={() => setQid(null)} />;
}

export function Whiteboard({ qid, invoke, onClose }: { qid: string; invoke: Invoke; onClose: () => void }) {
  const { t } = useTranslation();
  const stems = useController((d: StemsDeps) => new StemsController(d), { invoke });
  const { items, settled } = useSyncExternalStore(stems.subscribe, stems.state, stems.state);
  // None until read; a question that cannot be read shows no stem.
  const stem = settled ? (items.get(qid)?.stem ?? "") : null;
  const [tool, setTool] = useState<Tool>("pen");
  const [colour, setColour] = useState<string>(COLOURS[0]);
  const [strokes, setStrokes] = useState<Stroke[]>([]);
  const [notes, setNotes] = useState<Note[]>([]);
  const [draft, setDraft] = useState<{ x: number; y: number; text: string } | null>(null);
  const drawing = useRef<Stroke | null>(null);
  const surface = useRef<SVGSVGElement | null>(null);

  useEffect(() => {
    void stems.load([qid]);
    return () => stems.drop();
  }, [stems, invoke, qid]);

  // Registered once: a layer registered again would move above an open note's.
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => escapeLayers.register(() => close.current()), []);
  // An open note is the newest layer: Escape drops it before it closes the board.
  const noteOpen = draft !== null;
  useEffect(() => (noteOpen ? escapeLayers.register(() => setDraft(null)) : undefined), [noteOpen]);

  const at = (e: React.PointerEvent): Point => {
    const r = surface.current!.getBoundingClientRect();
    return [Math.round(e.clientX - r.left), Math.round(e.clientY - r.top)];
  };
  const onDown = (e: React.PointerEvent<SVGSVGElement>) => {
    if (e.button !== 0) return;
    const p = at(e);
    if (tool === "text") {
      e.preventDefault();
      setDraft({ x: p[0], y: p[1], text: "" });
      return;
    }
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drawing.current = { colour, points: [p] };
    setStrokes((s) => [...s, drawing.current!]);
  };
  const onMove = (e: React.PointerEvent<SVGSVGElement>) => {
    const stroke = drawing.current;
    if (!stroke) return;
    const next = { ...stroke, points: [...stroke.points, at(e)] };
    drawing.current = next;
    setStrokes((s) => [...s.slice(0, -1), next]);
  };
  const onUp = useCallback(() => void (drawing.current = null), []);

  const confirm = () => {
    if (draft && draft.text.trim() !== "") setNotes((n) => [...n, { x: draft.x, y: draft.y, colour, text: draft.text.trim() }]);
    setDraft(null);
  };

  return (
    <div className="kv-whiteboard" role="dialog" aria-modal="true" aria-label={t("library:whiteboard.title")}>
      <section className="kv-whiteboard-stem" aria-label={t("library:whiteboard.stemSummaryAria")}>
        <span className="kv-whiteboard-qid">{qid}</span>
        {stem !== null && <QuestionText tex={stemSummary(stem)} questionId={qid} />}
      </section>
      <svg
        ref={surface}
        className={`kv-whiteboard-surface kv-tool-${tool}`}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={onUp}
      >
        {strokes.map((s, i) => (
          <path key={i} className="kv-whiteboard-stroke" d={strokePath(s.points)} stroke={s.colour} />
        ))}
      </svg>
      {notes.map((n, i) => (
        <span key={i} className="kv-whiteboard-note" style={{ left: n.x, top: n.y, color: n.colour }}>
          {n.text}
        </span>
      ))}
      {draft && (
        <input
          className="kv-whiteboard-draft"
          style={{ left: draft.x, top: draft.y, color: colour }}
          autoFocus
          placeholder={t("library:whiteboard.textPlaceholder")}
          value={draft.text}
          onChange={(e) => setDraft({ ...draft, text: e.target.value })}
          onKeyDown={(e) => {
            // Enter while an input method composes picks a candidate; it confirms nothing.
            if (e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229) {
              e.preventDefault();
              confirm();
            }
          }}
        />
      )}
      <div className="kv-whiteboard-tools" role="toolbar" aria-label={t("library:whiteboard.toolbarAria")}>
        {(["pen", "text"] as const).map((k) => (
          <button key={k} type="button" className={`kv-whiteboard-tool-${k}`} aria-pressed={tool === k} onClick={() => setTool(k)}>
            {t(k === "pen" ? "library:whiteboard.toolPen" : "library:whiteboard.toolText")}
          </button>
        ))}
        <span className="kv-whiteboard-colours" role="radiogroup" aria-label={t("library:whiteboard.colorAria")}>
          {COLOURS.map((c) => (
            <button key={c} type="button" role="radio" className="kv-whiteboard-colour" data-colour={c} aria-label={c} aria-checked={colour === c} style={{ background: c }} onClick={() => setColour(c)} />
          ))}
        </span>
        <button type="button" className="kv-whiteboard-close" onClick={onClose}>
          {t("library:whiteboard.close")}
        </button>
      </div>
    </div>
  );
}

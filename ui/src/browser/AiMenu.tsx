// The AI assistant menu of one question (in the detail and in the question's context menu):
// the seven actions run through one action flow per library, whose result waits in its dialog
// until the user applies or dismisses it. The menu names the model the actions will use.
//
//   <AiProvider libPath={path} stage="高一" onApplied={() => bumpRevision()}>
//     <AiMenu questionId="q-1" />
//   </AiProvider>
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../shared/escape";
import { useToasts } from "../shared/toasts";
import { AiActionFlow, failureText, type PendingResult } from "../ai/actionFlow";
import { AI_DISABLED_MESSAGE, AI_PURPOSES, replacedAnalysis, type AiPurpose } from "../ai/actions";
import { AiResultDialog } from "../ai/AiResultDialog";
import { currentAiChoice, providerLabel, type AiChoice } from "../ai/modelChoice";
import { invokeCommand } from "../ipc/invoke";
import { notifications } from "../shared/backend";
import { notifyScene } from "../shared/notifications";
import { pageStorage } from "../shared/storage";
import { parseQuestion, type QuestionView } from "../model/questionSource";

/** The catalogue key of each action's menu item. */
export const AI_MENU_KEYS: Record<AiPurpose, string> = {
  explain: "library:aiMenu.generateAnalysis",
  variant: "library:aiMenu.variant",
  difficulty: "library:aiMenu.difficultyAssess",
  polish: "library:aiMenu.polish",
  extract: "library:aiMenu.kpSummary",
  classify: "library:aiMenu.classify",
  solve: "library:aiMenu.solve",
};

/** The question as the library holds it now (the actions work on the saved source). */
export async function loadQuestion(id: string): Promise<QuestionView> {
  const [record] = await invokeCommand("get_questions", { ids: [id] });
  if (!record) throw new Error(`题目不存在：${id}`);
  return parseQuestion(record.raw);
}

interface AiHost {
  run(purpose: AiPurpose, questionId: string): void;
  choice(): Promise<AiChoice | null>;
}

const AiContext = createContext<AiHost | null>(null);

export function AiProvider(props: { libPath: string; stage?: string; onApplied?: (question: QuestionView) => void; children?: ReactNode }) {
  const { libPath, stage, onApplied } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const [pending, setPending] = useState<PendingResult | null>(null);
  const loading = useRef<number | null>(null);
  const applied = useRef(onApplied);
  applied.current = onApplied;
  const flow = useMemo(() => {
    const made: AiActionFlow = new AiActionFlow(
      {
        hint: (key) => {
          if (key !== "common:ai.processing") {
            toasts.push({ level: "info", text: t(key) });
            return;
          }
          // The loading toast lasts as long as the call and offers to give it up.
          loading.current = toasts.push({
            level: "info",
            text: t(key),
            persistent: true,
            action: { label: t("common:action.cancel"), run: () => made.cancel() },
          });
        },
        done: () => {
          if (loading.current !== null) toasts.dismiss(loading.current);
          loading.current = null;
        },
        error: (text) => {
          if (loading.current !== null) toasts.dismiss(loading.current);
          loading.current = null;
          toasts.push({ level: "error", text });
        },
        ready: (result) => void notifyScene(pageStorage(), notifications, "ai", { title: t("settings:notifications.sceneAi"), body: t(AI_MENU_KEYS[result.purpose]) }),
        applied: (q) => applied.current?.(q),
      },
      libPath,
      { stage },
    );
    return made;
  }, [libPath, stage, t, toasts]);
  // A result of another library is never applied to this one.
  useEffect(() => () => setPending(null), [flow]);
  const dismiss = useCallback(() => {
    flow.dismiss();
    setPending(null);
  }, [flow]);
  useEffect(() => (pending ? escapeLayers.register(dismiss) : undefined), [pending, dismiss]);
  const host = useMemo<AiHost>(
    () => ({
      run: (purpose, questionId) => {
        void loadQuestion(questionId)
          .then((q) => flow.request(purpose, q))
          .then(
            (ok) => ok && setPending(flow.pending),
            (e: unknown) => toasts.push({ level: "error", text: failureText(e) }),
          );
      },
      choice: () => currentAiChoice(libPath),
    }),
    [flow, libPath, toasts],
  );
  return (
    <AiContext.Provider value={host}>
      {props.children}
      {pending && (
        <div className="kv-modal-backdrop kv-ai-result">
          <AiResultDialog
            result={pending.result}
            replaces={replacedAnalysis(pending.question, pending.result)}
            onApply={() => void flow.apply().then((ok) => ok && setPending(null))}
            onDismiss={dismiss}
          />
        </div>
      )}
    </AiContext.Provider>
  );
}

function choiceText(choice: AiChoice | null | undefined): string | undefined {
  if (choice === undefined) return undefined;
  if (choice === null) return AI_DISABLED_MESSAGE;
  return `${providerLabel(choice.provider)} · ${choice.model}`;
}

/** The menu's items; `onDone` closes the surrounding menu after a choice. */
export function AiMenuItems({ questionId, onDone }: { questionId: string; onDone?: () => void }) {
  const { t } = useTranslation();
  const host = useContext(AiContext);
  const [choice, setChoice] = useState<AiChoice | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    host?.choice().then(
      (c) => live && setChoice(c),
      () => live && setChoice(null),
    );
    return () => void (live = false);
  }, [host]);
  if (!host) return null;
  const model = choiceText(choice);
  return (
    <>
      <li role="presentation" className="kv-ai-model" title={model}>
        {t("library:aiMenu.title")}
        {/* The line is there while the choice loads, so that the items below do not move
            under a pointer that is about to press one. */}
        <span className="kv-ai-model-name" aria-hidden={model === undefined}>
          {model ?? "\u00a0"}
        </span>
      </li>
      {AI_PURPOSES.map((purpose) => (
        <li
          key={purpose}
          role="menuitem"
          data-ai={purpose}
          aria-disabled={choice === null}
          onClick={() => {
            onDone?.();
            host.run(purpose, questionId);
          }}
        >
          {t(AI_MENU_KEYS[purpose])}
        </li>
      ))}
    </>
  );
}

/** The detail's AI button with its menu. */
export function AiMenu({ questionId }: { questionId: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    // A press outside closes the menu, as Escape does.
    const outside = (e: Event) => !(e.target instanceof Node && ref.current?.contains(e.target)) && setOpen(false);
    window.addEventListener("mousedown", outside, true);
    const off = escapeLayers.register(close);
    return () => {
      window.removeEventListener("mousedown", outside, true);
      off();
    };
  }, [open, close]);
  return (
    <span className="kv-ai-menu" ref={ref}>
      <button type="button" className="kv-ai-menu-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("library:detail.aiAssistant")}
      </button>
      {open && (
        <ul className="kv-menu kv-ai-menu-list" role="menu">
          <AiMenuItems questionId={questionId} onDone={close} />
        </ul>
      )}
    </span>
  );
}

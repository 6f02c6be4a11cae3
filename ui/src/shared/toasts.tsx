// The toast area: short messages in the corner, themed like the interface, each gone after a
// few seconds or when closed. Texts are rendered as text nodes only (they may carry back-end
// messages and file names).
import { createContext, useContext, useEffect, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Observable } from "./controller";

export interface ToastMessage {
  level: "error" | "warning" | "success" | "info";
  text: string;
  /** A second, smaller line: the codes and the back end's own text of a failure. */
  details?: string;
  action?: { label: string; run: () => void };
  /** How long it stays; a few seconds unless given. */
  durationMs?: number;
  /** Stays until dismissed (a wait that ends when its work does). */
  persistent?: boolean;
}

interface Shown extends ToastMessage {
  id: number;
}

const TOAST_MS = 5000;
const MAX_SHOWN = 5;

export class ToastStore extends Observable<readonly Shown[]> {
  private next = 1;

  constructor() {
    super([]);
  }

  /** The toasts shown, oldest first. */
  list = (): readonly Shown[] => this.state();

  push = (t: ToastMessage): number => {
    const id = this.next++;
    this.replace([...this.state(), { ...t, id }].slice(-MAX_SHOWN));
    return id;
  };

  dismiss = (id: number): void => {
    if (!this.state().some((t) => t.id === id)) return;
    this.replace(this.state().filter((t) => t.id !== id));
  };
}

const ToastContext = createContext<ToastStore | undefined>(undefined);

export function ToastProvider({ store, children }: { store: ToastStore; children?: ReactNode }) {
  return <ToastContext.Provider value={store}>{children}</ToastContext.Provider>;
}

/** The toast area when there is one (a screen mounted on its own has none). */
export function useToastsIfAny(): ToastStore | undefined {
  return useContext(ToastContext);
}

export function useToasts(): ToastStore {
  const s = useContext(ToastContext);
  if (!s) throw new Error("useToasts outside ToastProvider");
  return s;
}

function ToastItem({ toast, store }: { toast: Shown; store: ToastStore }) {
  const { t } = useTranslation();
  useEffect(() => {
    if (toast.persistent) return;
    const timer = setTimeout(() => store.dismiss(toast.id), toast.durationMs ?? TOAST_MS);
    return () => clearTimeout(timer);
  }, [store, toast.id, toast.durationMs, toast.persistent]);
  return (
    <div className={`kv-toast kv-toast-${toast.level}`} role={toast.level === "error" ? "alert" : "status"}>
      {toast.details ? (
        <span className="kv-toast-body">
          <span className="kv-toast-text">{toast.text}</span>
          <span className="kv-toast-details kv-error-details">{toast.details}</span>
        </span>
      ) : (
        <span className="kv-toast-text">{toast.text}</span>
      )}
      {toast.action && (
        <button
          type="button"
          onClick={() => {
            store.dismiss(toast.id);
            toast.action?.run();
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button type="button" className="kv-toast-close" aria-label={t("common:action.close")} onClick={() => store.dismiss(toast.id)}>
        ×
      </button>
    </div>
  );
}

export function ToastArea() {
  const store = useToasts();
  const shown = useSyncExternalStore(store.subscribe, store.list, store.list);
  return (
    <div className="kv-toasts" aria-live="polite">
      {shown.map((t) => (
        <ToastItem key={t.id} toast={t} store={store} />
      ))}
    </div>
  );
}

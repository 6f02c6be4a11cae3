// The login session for every screen. Inside the window shell the session is read once at
// start and followed through the login-result event; outside it the user is simply not logged
// in and nothing is called.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorDetail } from "../i18n/errorText";
import { featureAbsent, invokeCommand, isShell, listenAuthenticated } from "../shared/backend";
import { useToasts } from "../shared/toasts";

export type SessionStatus = "loading" | "authed" | "unauthed";
export type SessionRecord = Record<string, unknown>;

export const LOGIN_TIMEOUT_MS = 120_000;

export interface SessionContextValue {
  status: SessionStatus;
  session: SessionRecord | null;
  busy: boolean;
  startLogin: () => Promise<void>;
  logout: () => Promise<void>;
}

interface LoginResult {
  status?: unknown;
  session?: unknown;
  error?: unknown;
}

const SessionContext = createContext<SessionContextValue | undefined>(undefined);

function asSession(v: unknown): SessionRecord | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as SessionRecord) : null;
}

export function SessionProvider({ children }: { children?: ReactNode }) {
  const { t: translate } = useTranslation();
  // The latest translation function, read when a message is shown: a language change must not
  // read the session again or subscribe anew.
  const tr = useRef(translate);
  tr.current = translate;
  const t = useCallback((key: string, values?: Record<string, unknown>) => tr.current(key, values ?? {}), []);
  const toasts = useToasts();
  const shell = isShell();
  const [status, setStatus] = useState<SessionStatus>(shell ? "loading" : "unauthed");
  const [session, setSession] = useState<SessionRecord | null>(null);
  const [busy, setBusy] = useState(false);
  // The login waiting for its result: only the first result after a start is taken, and none
  // after the waiting ended.
  const waiting = useRef<{ timer: ReturnType<typeof setTimeout> } | null>(null);

  const endWaiting = useCallback(() => {
    if (waiting.current) clearTimeout(waiting.current.timer);
    waiting.current = null;
    setBusy(false);
  }, []);

  useEffect(() => {
    if (!shell) return;
    let live = true;
    invokeCommand("auth_get_session")
      .then((s) => {
        if (!live) return;
        const record = asSession(s);
        setSession(record);
        setStatus(record ? "authed" : "unauthed");
      })
      .catch((error: unknown) => {
        if (!live) return;
        // A build without the account commands has no session to read: logged out, no toast.
        if (!featureAbsent("auth_get_session", error)) {
          toasts.push({ level: "error", text: t("auth:session.toast.readFailed", { error: errorDetail(error) }) });
        }
        setStatus("unauthed");
      });
    let unlisten: (() => void) | undefined;
    listenAuthenticated<LoginResult>("auth://login-result", (result) => {
      if (!waiting.current) return;
      endWaiting();
      const record = result.status === "success" ? asSession(result.session) : null;
      if (record) {
        setSession(record);
        setStatus("authed");
        toasts.push({ level: "success", text: t("auth:session.toast.loginSuccess") });
      } else {
        toasts.push({ level: "error", text: t("auth:session.toast.loginFailed", { error: errorDetail(result.error) }) });
      }
    })
      .then((off) => {
        if (live) unlisten = off;
        else off();
      })
      .catch(() => undefined);
    return () => {
      live = false;
      unlisten?.();
      if (waiting.current) clearTimeout(waiting.current.timer);
      waiting.current = null;
    };
  }, [shell, t, toasts, endWaiting]);

  const startLogin = useCallback(async () => {
    if (!shell) return;
    try {
      await invokeCommand("auth_start_login");
    } catch (error) {
      toasts.push({ level: "error", text: t("auth:session.toast.startFailed", { error: errorDetail(error) }) });
      return;
    }
    if (waiting.current) clearTimeout(waiting.current.timer);
    setBusy(true);
    waiting.current = {
      timer: setTimeout(() => {
        endWaiting();
        toasts.push({ level: "error", text: t("auth:session.toast.timeout") });
      }, LOGIN_TIMEOUT_MS),
    };
  }, [shell, t, toasts, endWaiting]);

  const logout = useCallback(async () => {
    if (!shell) return;
    try {
      await invokeCommand("auth_logout");
      setSession(null);
      setStatus("unauthed");
      toasts.push({ level: "success", text: t("auth:session.toast.logoutSuccess") });
    } catch (error) {
      toasts.push({ level: "error", text: t("auth:session.toast.logoutFailed", { error: errorDetail(error) }) });
    }
  }, [shell, t, toasts]);

  const value = useMemo(() => ({ status, session, busy, startLogin, logout }), [status, session, busy, startLogin, logout]);
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const v = useContext(SessionContext);
  if (!v) throw new Error("useSession outside SessionProvider");
  return v;
}

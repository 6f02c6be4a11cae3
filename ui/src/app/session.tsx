// The login session for every screen. Inside the window shell the session is read once at
// start and followed through the login-result event; outside it the user is simply not logged
// in and nothing is called. The reads and the login are the SessionController's.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { featureAbsent, invokeCommand, isShell, listenAuthenticated } from "../shared/backend";
import { useToasts } from "../shared/toasts";
import { useController } from "../shared/useController";
import { SessionController, type LoginResult, type SessionDeps, type SessionRecord, type SessionStatus } from "./sessionController";

export { LOGIN_TIMEOUT_MS, type SessionRecord, type SessionStatus } from "./sessionController";

export interface SessionContextValue {
  status: SessionStatus;
  session: SessionRecord | null;
  busy: boolean;
  startLogin: () => Promise<void>;
  logout: () => Promise<void>;
}

const SessionContext = createContext<SessionContextValue | undefined>(undefined);

export function SessionProvider({ children }: { children?: ReactNode }) {
  const { t: translate } = useTranslation();
  // The latest translation function, read when a message is shown: a language change must not
  // read the session again or subscribe anew.
  const tr = useRef(translate);
  tr.current = translate;
  const t = useCallback((key: string, values?: Record<string, unknown>) => tr.current(key, values ?? {}), []);
  const toasts = useToasts();
  const shell = isShell();
  const deps: SessionDeps = {
    shell,
    invoke: invokeCommand,
    listen: (event, handler) => listenAuthenticated<LoginResult>(event, handler),
    absent: (name, error) => featureAbsent(name, error),
    toast: toasts.push,
    t,
  };
  const c = useController((d: SessionDeps) => new SessionController(d), deps);
  const { status, session, busy } = useSyncExternalStore(c.subscribe, c.state, c.state);
  useEffect(() => c.start(), [c, shell]);
  const startLogin = useCallback(() => c.startLogin(), [c]);
  const logout = useCallback(() => c.logout(), [c]);

  const value = useMemo(() => ({ status, session, busy, startLogin, logout }), [status, session, busy, startLogin, logout]);
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const v = useContext(SessionContext);
  if (!v) throw new Error("useSession outside SessionProvider");
  return v;
}

// The interface's start, in a fixed order: the message catalogue (in Chinese), the analytics
// client, the start record for telemetry, then the providers and the application shell in
// #root. Steps 2 and 3 never stop the start.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { createCatalogue, START_LANGUAGE } from "./i18n/catalogue";
import { setUpAnalytics } from "./app/analytics";
import { markFirstPaint } from "./app/startup";
import { AppShell } from "./app/AppShell";
import { invokeQuiet, isShell } from "./shared/backend";
import { LanguageProvider } from "./app/language";
import { SessionProvider } from "./app/session";
import { ThemeProvider } from "./shared/themeProvider";
import { ToastArea, ToastProvider, ToastStore } from "./shared/toasts";
import "./styles.css";

async function start() {
  markFirstPaint();
  const i18n = await createCatalogue(START_LANGUAGE, true);
  try {
    setUpAnalytics();
  } catch (error) {
    console.warn("[analytics] set-up failed", error);
  }
  if (isShell()) invokeQuiet("telemetry_record_app_start").catch(() => undefined);
  const toasts = new ToastStore();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <LanguageProvider i18n={i18n} mode="preference">
          <ThemeProvider>
            <ToastProvider store={toasts}>
              <SessionProvider>
                <ToastArea />
                <AppShell />
              </SessionProvider>
            </ToastProvider>
          </ThemeProvider>
        </LanguageProvider>
      </I18nextProvider>
    </StrictMode>,
  );
}

void start();

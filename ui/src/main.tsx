import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { applyTheme, readTheme, writeTheme, type Theme } from "./theme";
import "./styles.css";

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function StartScreen() {
  const [theme, setTheme] = useState<Theme>(() => readTheme(storage()));
  useEffect(() => {
    applyTheme(document.documentElement, theme);
    writeTheme(storage(), theme);
  }, [theme]);
  useEffect(() => {
    // The first frame with the interface on screen: start-up measurements read this mark.
    requestAnimationFrame(() => performance.mark("kv-first-paint"));
  }, []);
  return (
    <main className="start">
      <h1>Kovrin</h1>
      <p>打开或创建题库</p>
      <button type="button" onClick={() => setTheme(theme === "dark" ? "light" : "dark")}>
        {theme === "dark" ? "浅色" : "深色"}
      </button>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StartScreen />
  </StrictMode>,
);

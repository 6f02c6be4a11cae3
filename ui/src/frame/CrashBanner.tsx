// The frame's catch for interface panics: a render failure anywhere below shows the crash banner
// (title, the error's message as text, version, reload, back to the start screen) instead of an
// empty window.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import "./frame.css";

interface Props {
  version: string;
  /** Leaves the library for the start screen; the banner then lets the frame render again. */
  onBackToStart: () => void;
  reload?: () => void;
  children: ReactNode;
}

class Boundary extends Component<Props & { labels: Record<"title" | "noDetail" | "version" | "reload" | "back", string> }, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[frame] interface panic", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const { labels, version } = this.props;
    const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    return (
      <div className="kv-banner kv-banner-crash" role="alert">
        <strong>{labels.title}</strong>
        <span className="kv-crash-message">{message || labels.noDetail}</span>
        <span className="kv-crash-meta">
          {labels.version} {version}
        </span>
        <button type="button" className="kv-crash-reload" onClick={() => (this.props.reload ?? (() => window.location.reload()))()}>
          {labels.reload}
        </button>
        <button
          type="button"
          className="kv-crash-back"
          onClick={() => {
            this.props.onBackToStart();
            this.setState({ error: null });
          }}
        >
          {labels.back}
        </button>
      </div>
    );
  }
}

export function CrashBanner(props: Props) {
  const { t } = useTranslation();
  const labels = {
    title: t("errors:ui.crashTitle"),
    noDetail: t("errors:ui.crashNoDetail"),
    version: t("errors:ui.crashVersion"),
    reload: t("errors:ui.crashReload"),
    back: t("errors:ui.crashDismiss"),
  };
  return <Boundary {...props} labels={labels} />;
}

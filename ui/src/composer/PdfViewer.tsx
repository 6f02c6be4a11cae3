// The in-page PDF viewer: PDF.js draws one page at a time into a canvas. The library is loaded
// on first use; its worker is a module file of its own (the window's policy admits workers from
// the page's origin). The window's policy has no 'unsafe-eval': this PDF.js release builds no
// code from strings at all (it dropped its `isEvalSupported` path), which the entry page's
// bundle check holds it to.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorDetail } from "../i18n/errorText";

type PdfJs = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>;

let pdfjs: Promise<PdfJs> | null = null;

function loadPdfJs(): Promise<PdfJs> {
  pdfjs ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(([lib, worker]) => {
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib;
  });
  return pdfjs;
}

// The character maps (for the CID fonts XeLaTeX embeds for Chinese, which carry no Unicode
// map) and the standard font data, from the program's own origin: the build copies them out of
// pdfjs-dist. PDF.js wants absolute folder addresses ending in "/".
function pdfjsDataUrl(folder: string): string {
  return new URL(`${import.meta.env.BASE_URL}pdfjs/${folder}/`, window.location.href).href;
}

export function PdfViewer(props: { bytes: ArrayBuffer; testId?: string }) {
  const { t } = useTranslation();
  const canvas = useRef<HTMLCanvasElement>(null);
  const [doc, setDoc] = useState<PdfDocument | null>(null);
  const [page, setPage] = useState(1);
  const [scale, setScale] = useState(1.2);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(true);

  useEffect(() => {
    let live = true;
    let opened: PdfDocument | null = null;
    setDoc(null);
    setError(null);
    setPage(1);
    loadPdfJs()
      // PDF.js takes over the buffer it is given; a copy keeps the caller's bytes intact.
      .then(
        (lib) =>
          lib.getDocument({
            data: new Uint8Array(props.bytes.slice(0)),
            cMapUrl: pdfjsDataUrl("cmaps"),
            cMapPacked: true,
            standardFontDataUrl: pdfjsDataUrl("standard_fonts"),
          }).promise,
      )
      .then((d) => {
        opened = d;
        if (live) setDoc(d);
        else void d.destroy();
      })
      .catch((e) => live && setError(t("exam:pdfPreview.loadFailed", { error: errorDetail(e) })));
    return () => {
      live = false;
      if (opened) void opened.destroy();
    };
  }, [props.bytes, t]);

  useEffect(() => {
    if (!doc || !canvas.current) return;
    let cancelled = false;
    let task: { cancel(): void; promise: Promise<void> } | null = null;
    setBusy(true);
    doc
      .getPage(page)
      .then((p) => {
        if (cancelled || !canvas.current) return;
        const viewport = p.getViewport({ scale });
        const c = canvas.current;
        c.width = Math.floor(viewport.width);
        c.height = Math.floor(viewport.height);
        const context = c.getContext("2d");
        if (!context) throw new Error("canvas 2d context unavailable");
        task = p.render({ canvas: c, canvasContext: context, viewport });
        return task.promise;
      })
      .then(() => !cancelled && setBusy(false))
      .catch((e) => {
        if (!cancelled && (e as { name?: string })?.name !== "RenderingCancelledException") setError(t("exam:pdfPreview.renderFailed", { error: errorDetail(e) }));
      });
    return () => {
      cancelled = true;
      task?.cancel();
    };
  }, [doc, page, scale, t]);

  const total = doc?.numPages ?? 0;
  return (
    <div className="kv-pdf-viewer" data-testid={props.testId ?? "pdf-viewer"} data-state={error ? "error" : busy ? "busy" : "ready"}>
      <div className="kv-pdf-toolbar">
        <button type="button" disabled={page <= 1} onClick={() => setPage((p) => p - 1)}>
          {t("exam:pdfPreview.previousPage")}
        </button>
        <span>{total > 0 ? t("exam:pdfPreview.pageStatus", { page, total }) : t("exam:pdfPreview.preparing")}</span>
        <button type="button" disabled={page >= total} onClick={() => setPage((p) => p + 1)}>
          {t("exam:pdfPreview.nextPage")}
        </button>
        <button type="button" onClick={() => setScale((s) => Math.max(0.4, s - 0.2))}>
          {t("exam:pdfPreview.zoomOut")}
        </button>
        <button type="button" onClick={() => setScale((s) => Math.min(4, s + 0.2))}>
          {t("exam:pdfPreview.zoomIn")}
        </button>
      </div>
      {error ? <div className="kv-composer-error">{error}</div> : null}
      <canvas ref={canvas} aria-label={t("exam:pdfPreview.canvasLabel", { page })} />
    </div>
  );
}

// The question-pack import: a file dialog for one .kvpack, the merge by the back end, and the
// report of what was imported, skipped as already present, given new ids, or refused.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../../shared/escape";
import "./import.css";
import type { Invoke } from "../../ipc/commands";

type T = (key: string, values?: Record<string, unknown>) => string;

export interface PackReport {
  imported: string[];
  skipped: string[];
  reassigned: { from: string; to: string }[];
  failed: { id: string; error: string }[];
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const pairs = (v: unknown): [string, string][] =>
  Array.isArray(v) ? v.flatMap((p) => (Array.isArray(p) && p.length === 2 ? [[String(p[0]), String(p[1])] as [string, string]] : [])) : [];

/** The report of an `import_pack` reply ({imported, skipped_duplicate, reassigned, failed}). */
export function packReport(reply: unknown): PackReport {
  const r = reply && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  return {
    imported: strings(r.imported),
    skipped: strings(r.skipped_duplicate),
    reassigned: pairs(r.reassigned).map(([from, to]) => ({ from, to })),
    failed: pairs(r.failed).map(([id, error]) => ({ id, error })),
  };
}

type ChooseFile = (options: { multiple: boolean; title: string; filters: { name: string; extensions: string[] }[] }) => Promise<string | string[] | null>;

/** Asks for one pack and imports it; null when the user chose nothing. */
export async function importPack(invoke: Invoke, libPath: string, choose: ChooseFile, t: T): Promise<PackReport | null> {
  const chosen = await choose({ multiple: false, title: t("import:dropzone.importPackTitle"), filters: [{ name: t("import:dropzone.packFilterName"), extensions: ["kvpack"] }] });
  const packPath = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof packPath !== "string" || packPath === "") return null;
  return packReport(await invoke("import_pack", { libPath, packPath }));
}

const K = "import:importMergeReport.";

export function PackReportDialog({ report, onClose }: { report: PackReport; onClose(): void }) {
  const { t } = useTranslation();
  useEffect(() => escapeLayers.register(onClose), [onClose]);
  return (
    <div className="kv-modal kv-pack-report" role="dialog" aria-label={t(`${K}title`)}>
      <h2>{t(`${K}title`)}</h2>
      <p>{t(`${K}description`)}</p>
      <ul className="kv-pack-counts">
        <li data-count="imported">{t(`${K}imported`, { count: report.imported.length })}</li>
        <li data-count="skipped">{t(`${K}skipped`, { count: report.skipped.length })}</li>
        <li data-count="reassigned">{t(`${K}reassigned`, { count: report.reassigned.length })}</li>
        <li data-count="failed">{t(`${K}failed`, { count: report.failed.length })}</li>
      </ul>
      {report.reassigned.length > 0 && (
        <ul className="kv-pack-reassigned">
          {report.reassigned.map((r) => (
            <li key={`${r.from}\n${r.to}`}>{t(`${K}reassignedDetail`, { from: r.from, to: r.to })}</li>
          ))}
        </ul>
      )}
      {report.failed.length > 0 && (
        <ul className="kv-pack-failed">
          {report.failed.map((f, i) => (
            <li key={i}>{t(`${K}failedDetail`, { id: f.id, error: f.error })}</li>
          ))}
        </ul>
      )}
      <div className="kv-modal-actions">
        <button type="button" className="kv-pack-close" onClick={onClose}>
          {t(`${K}close`)}
        </button>
      </div>
    </div>
  );
}

// The Excel import wizard of one workbook: pick a sheet, give every column its role (pre-filled
// with the back end's guess), see the first three rows, confirm the row count and stage the
// sheet with `import_excel_commit`; then the next sheet not yet imported is offered.
//
//   <ExcelWizard path="/home/t/题库.xlsx" libPath={lib} invoke={invoke} onClose={next} onStaged={announce} />
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { errorDetail } from "../../i18n/errorText";
import { baseName } from "./routing";
import type { Invoke } from "../../ipc/commands";
import type { CandidateQuestion } from "../../ipc/generated/commands";

export const EXCEL_ROLES = [
  "stem",
  "choice-a",
  "choice-b",
  "choice-c",
  "choice-d",
  "answer",
  "solution",
  "subject",
  "difficulty",
  "raw-question",
  "ignore",
] as const;
export type ExcelRole = (typeof EXCEL_ROLES)[number];

export interface SheetPreview {
  name: string;
  headers: string[];
  sample_rows: string[][];
  guessed: string[];
  row_count: number;
}

const PREVIEW_ROWS = 3;

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.map((x) => (typeof x === "string" ? x : x == null ? "" : String(x))) : [];
}

/** The preview's sheets; missing parts read as empty. */
export function sheetsOf(reply: unknown): SheetPreview[] {
  const list = (reply as { sheets?: unknown } | null)?.sheets;
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null)
    .map((s) => ({
      name: typeof s.name === "string" ? s.name : "",
      headers: texts(s.headers),
      sample_rows: Array.isArray(s.sample_rows) ? s.sample_rows.map(texts) : [],
      guessed: texts(s.guessed),
      row_count: typeof s.row_count === "number" ? s.row_count : 0,
    }));
}

/** One role per header: the guessed one when it is a role, else ignore. */
export function initialRoles(sheet: SheetPreview): ExcelRole[] {
  return sheet.headers.map((_, i) => {
    const g = sheet.guessed[i];
    return (EXCEL_ROLES as readonly string[]).includes(g) ? (g as ExcelRole) : "ignore";
  });
}

export interface MappingCheck {
  /** Without a stem or raw-question column nothing can be staged. */
  refused: boolean;
  /** Several stem columns are joined: allowed, with a warning. */
  severalStems: boolean;
  hasRaw: boolean;
  mapped: number;
}

export function checkMapping(roles: readonly ExcelRole[]): MappingCheck {
  const stems = roles.filter((r) => r === "stem").length;
  const hasRaw = roles.includes("raw-question");
  return { refused: stems === 0 && !hasRaw, severalStems: stems > 1, hasRaw, mapped: roles.filter((r) => r !== "ignore").length };
}

/** Rows staged as raw text, to be split by AI later. */
export function aiRouteCount(candidates: readonly { confidence?: unknown; source_type?: unknown }[]): number {
  return candidates.filter((c) => c.source_type === "text-ai" || c.confidence === 0).length;
}

type Step = "map" | "confirm" | "committing" | "next";

export function ExcelWizard(props: {
  path: string;
  libPath: string;
  invoke: Invoke;
  onClose: () => void;
  /** The staged candidates of one sheet (desktop notice, inbox reload). */
  onStaged: (candidates: CandidateQuestion[]) => void;
}) {
  const { path, libPath, invoke, onClose, onStaged } = props;
  const { t } = useTranslation();
  const toasts = useToasts();
  const [sheets, setSheets] = useState<SheetPreview[] | null>(null);
  const [current, setCurrent] = useState(0);
  const [roles, setRoles] = useState<Record<string, ExcelRole[]>>({});
  const [done, setDone] = useState<ReadonlySet<string>>(new Set());
  const [step, setStep] = useState<Step>("map");
  const [refusal, setRefusal] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    invoke("import_excel_preview", { path }).then(
      (reply) => {
        if (!live.current) return;
        const found = sheetsOf(reply);
        setSheets(found);
        setRoles(Object.fromEntries(found.map((s) => [s.name, initialRoles(s)])));
      },
      (e: unknown) => {
        if (!live.current) return;
        toasts.push({ level: "error", text: t("import:excelWizard.importFailed", { error: errorDetail(e) }) });
        onClose();
      },
    );
    // One preview per opened workbook.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);

  useEffect(() => (step === "committing" ? undefined : escapeLayers.register(onClose)), [step, onClose]);

  const sheet = sheets?.[current];
  const sheetRoles = sheet ? (roles[sheet.name] ?? initialRoles(sheet)) : [];
  const check = useMemo(() => checkMapping(sheetRoles), [sheetRoles]);
  const left = sheets ? sheets.filter((s) => !done.has(s.name)) : [];

  const setRole = (column: number, role: ExcelRole) => {
    if (!sheet) return;
    setRefusal(false);
    setRoles((r) => ({ ...r, [sheet.name]: sheetRoles.map((x, i) => (i === column ? role : x)) }));
  };

  const next = () => {
    if (check.refused) {
      setRefusal(true);
      return;
    }
    setStep("confirm");
  };

  const commit = async () => {
    if (!sheet) return;
    setStep("committing");
    setError(null);
    try {
      const reply = await invoke("import_excel_commit", { libPath, path, mapping: { sheet: sheet.name, roles: sheetRoles } });
      if (!live.current) return;
      const staged = reply;
      const ai = aiRouteCount(staged);
      toasts.push({
        level: "success",
        text: ai > 0 ? t("import:excelWizard.stagedToastAiRoute", { count: staged.length, ai }) : t("import:excelWizard.stagedToast", { count: staged.length }),
      });
      onStaged(staged);
      const nowDone = new Set(done).add(sheet.name);
      setDone(nowDone);
      if (sheets && sheets.some((s) => !nowDone.has(s.name))) setStep("next");
      else onClose();
    } catch (e) {
      if (!live.current) return;
      const message = t("import:excelWizard.importFailed", { error: errorDetail(e) });
      setError(message);
      toasts.push({ level: "error", text: message });
      setStep("confirm");
    }
  };

  const continueNext = () => {
    if (!sheets) return;
    const i = sheets.findIndex((s) => !done.has(s.name));
    if (i < 0) return onClose();
    setCurrent(i);
    setRefusal(false);
    setStep("map");
  };

  const columnName = (i: number) => sheet?.headers[i]?.trim() || t("import:excelWizard.columnFallback", { index: i + 1 });

  return (
    <div className="kv-modal kv-excel-wizard" role="dialog" aria-label={t("import:excelWizard.title")}>
      <h2>{t("import:excelWizard.title")}</h2>
      <p className="kv-excel-file">{baseName(path)}</p>
      {!sheets ? (
        <p className="kv-excel-loading">{t("import:excelWizard.loading")}</p>
      ) : step === "next" ? (
        <>
          <p className="kv-excel-ask-next">{t("import:excelWizard.askNextSheet", { count: left.length })}</p>
          <div className="kv-modal-actions">
            <button type="button" className="kv-excel-done" onClick={onClose}>
              {t("import:excelWizard.done")}
            </button>
            <button type="button" className="kv-excel-continue" onClick={continueNext}>
              {t("import:excelWizard.continueNext")}
            </button>
          </div>
        </>
      ) : step === "map" && sheet ? (
        <>
          <p>{t("import:excelWizard.description")}</p>
          <label className="kv-excel-sheet">
            {t("import:excelWizard.chooseSheet")}
            <select
              value={current}
              onChange={(e) => {
                setCurrent(Number(e.target.value));
                setRefusal(false);
              }}
            >
              {sheets.map((s, i) => (
                <option key={s.name} value={i} disabled={done.has(s.name)}>
                  {`${s.name}（${t("import:excelWizard.columnCount", { count: s.headers.length })}）`}
                </option>
              ))}
            </select>
          </label>
          <p className="kv-excel-summary">{t("import:excelWizard.sheetMappingSummary", { sheet: sheet.name, mapped: check.mapped })}</p>
          <div className="kv-excel-grid">
            <table>
              <thead>
                <tr>
                  {sheet.headers.map((_, i) => (
                    <th key={i} scope="col">
                      {columnName(i)}
                    </th>
                  ))}
                </tr>
                <tr className="kv-excel-roles">
                  {sheetRoles.map((role, i) => (
                    <td key={i}>
                      <select data-column={i} aria-label={t("import:excelWizard.columnRoleAriaLabel", { column: columnName(i) })} value={role} onChange={(e) => setRole(i, e.target.value as ExcelRole)}>
                        {EXCEL_ROLES.map((r) => (
                          <option key={r} value={r}>
                            {t(`import:excelWizard.role.${r}`)}
                          </option>
                        ))}
                      </select>
                    </td>
                  ))}
                </tr>
              </thead>
              <tbody className="kv-excel-sample">
                {sheet.sample_rows.slice(0, PREVIEW_ROWS).map((row, r) => (
                  <tr key={r}>
                    {sheet.headers.map((_, i) => (
                      <td key={i}>{row[i] ?? ""}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {check.severalStems && <p className="kv-excel-warning">{t("import:excelWizard.multipleStemWarning")}</p>}
          {refusal && (
            <p className="kv-dialog-error kv-excel-refused" role="alert">
              {t("import:excelWizard.needStemOrRaw")}
            </p>
          )}
          <div className="kv-modal-actions">
            <button type="button" className="kv-excel-cancel" onClick={onClose}>
              {t("import:dropzone.cancel")}
            </button>
            <button type="button" className="kv-excel-next" onClick={next}>
              {t("import:excelWizard.nextStep")}
            </button>
          </div>
        </>
      ) : sheet ? (
        <>
          <p className="kv-excel-confirm-text">
            {check.hasRaw ? t("import:excelWizard.confirmWithRaw", { count: sheet.row_count }) : t("import:excelWizard.confirmStructured", { count: sheet.row_count })}
          </p>
          {check.hasRaw && <p className="kv-excel-raw-note">{t("import:excelWizard.rawToAiNote")}</p>}
          {error && (
            <p className="kv-dialog-error" role="alert">
              {error}
            </p>
          )}
          <div className="kv-modal-actions">
            <button type="button" className="kv-excel-back" disabled={step === "committing"} onClick={() => setStep("map")}>
              {t("import:excelWizard.prevStep")}
            </button>
            <button type="button" className="kv-excel-commit" disabled={step === "committing"} onClick={() => void commit()}>
              {step === "committing" ? t("import:excelWizard.importing") : t("import:excelWizard.confirmImport")}
            </button>
          </div>
        </>
      ) : (
        <div className="kv-modal-actions">
          <button type="button" className="kv-excel-cancel" onClick={onClose}>
            {t("import:dropzone.cancel")}
          </button>
        </div>
      )}
    </div>
  );
}

// The Excel import wizard of one workbook: pick a sheet, give every column its role (pre-filled
// with the back end's guess), see the first three rows, confirm the row count and stage the
// sheet with `import_excel_commit`; then the next sheet not yet imported is offered. Its steps and
// back-end calls are the ExcelWizardController's.
//
//   <ExcelWizard path="/home/t/题库.xlsx" libPath={lib} invoke={invoke} onClose={next} onStaged={announce} />
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { escapeLayers } from "../../shared/escape";
import { useToasts } from "../../shared/toasts";
import { useController } from "../../shared/useController";
import { baseName } from "./routing";
import type { Invoke } from "../../ipc/commands";
import type { CandidateQuestion } from "../../ipc/generated/commands";
import { checkMapping, ExcelWizardController, EXCEL_ROLES, type ExcelRole, type ExcelWizardDeps } from "./excelMapping";

export { aiRouteCount, checkMapping, EXCEL_ROLES, initialRoles, sheetsOf, type ExcelRole, type MappingCheck, type SheetPreview } from "./excelMapping";

const PREVIEW_ROWS = 3;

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
  const deps: ExcelWizardDeps = { invoke, path, libPath, onClose, onStaged, toast: toasts.push, t: (k, v) => t(k, v ?? {}) };
  const c = useController((d: ExcelWizardDeps) => new ExcelWizardController(d), deps);
  const { sheets, current, done, step, refusal, error } = useSyncExternalStore(c.subscribe, c.state, c.state);

  // One preview per opened workbook.
  useEffect(() => {
    void c.load();
    return () => c.close();
  }, [c, path]);

  useEffect(() => (step === "committing" ? undefined : escapeLayers.register(onClose)), [step, onClose]);

  const { sheet, roles: sheetRoles } = c.sheet();
  const check = useMemo(() => checkMapping(sheetRoles), [sheetRoles]);
  const left = sheets ? sheets.filter((s) => !done.has(s.name)) : [];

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
            <button type="button" className="kv-excel-continue" onClick={() => c.continueNext()}>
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
              onChange={(e) => c.selectSheet(Number(e.target.value))}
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
                      <select data-column={i} aria-label={t("import:excelWizard.columnRoleAriaLabel", { column: columnName(i) })} value={role} onChange={(e) => c.setRole(i, e.target.value as ExcelRole)}>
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
            <button type="button" className="kv-excel-next" onClick={() => c.next()}>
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
            <button type="button" className="kv-excel-back" disabled={step === "committing"} onClick={() => c.back()}>
              {t("import:excelWizard.prevStep")}
            </button>
            <button type="button" className="kv-excel-commit" disabled={step === "committing"} onClick={() => void c.commit()}>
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

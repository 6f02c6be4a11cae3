// The Excel import wizard's steps apart from its drawing: the sheets of the workbook's preview
// (`import_excel_preview`), the role of every column (pre-filled with the back end's guess), the
// check of a mapping, and the staging of one sheet (`import_excel_commit`), after which the next
// sheet not yet imported is offered. A reply that comes back after the wizard closed changes
// nothing.
//
//   const w = new ExcelWizardController({ invoke, path, libPath, toast, t, onClose, onStaged });
//   await w.load();              // state().sheets, each with its guessed roles
//   w.setRole(0, "stem");
//   w.next();                    // the confirmation, or the refusal of a mapping without a stem
//   await w.commit();
import type { Invoke } from "../../ipc/commands";
import type { CandidateQuestion } from "../../ipc/generated/commands";
import { Controller, Latest, type Telling } from "../../shared/controller";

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

export type Step = "map" | "confirm" | "committing" | "next";

export interface ExcelWizardState {
  /** The workbook's sheets; null until the preview is read. */
  sheets: SheetPreview[] | null;
  /** The sheet shown. */
  current: number;
  roles: Record<string, ExcelRole[]>;
  /** The sheets already staged. */
  done: ReadonlySet<string>;
  step: Step;
  /** The mapping was refused for want of a stem. */
  refusal: boolean;
  /** Why the last staging failed. */
  error: string | null;
}

export interface ExcelWizardDeps extends Telling {
  invoke: Invoke;
  path: string;
  libPath: string;
  onClose: () => void;
  /** The staged candidates of one sheet (desktop notice, inbox reload). */
  onStaged: (candidates: CandidateQuestion[]) => void;
}

export class ExcelWizardController extends Controller<ExcelWizardState, ExcelWizardDeps> {
  private readonly previews = new Latest();
  private open = true;

  constructor(deps: ExcelWizardDeps) {
    super({ sheets: null, current: 0, roles: {}, done: new Set(), step: "map", refusal: false, error: null }, deps);
  }

  /** The sheet shown, and the roles of its columns. */
  sheet(): { sheet: SheetPreview | undefined; roles: ExcelRole[] } {
    const { sheets, current, roles } = this.state();
    const sheet = sheets?.[current];
    return { sheet, roles: sheet ? (roles[sheet.name] ?? initialRoles(sheet)) : [] };
  }

  /** Reads the workbook's sheets; an unreadable workbook is told and the wizard closes. */
  async load(): Promise<void> {
    this.open = true;
    await this.runLoad(this.previews, () => this.d.invoke("import_excel_preview", { path: this.d.path }), {
      done: (reply) => {
        const found = sheetsOf(reply);
        this.set({ sheets: found, roles: Object.fromEntries(found.map((s) => [s.name, initialRoles(s)])) });
      },
      failed: (e) => {
        this.d.toast({ level: "error", text: this.failureText(e) });
        this.d.onClose();
      },
    });
  }

  /** The wizard went: no reply changes it any more. */
  close(): void {
    this.open = false;
    this.previews.drop();
  }

  private failureText(e: unknown): string {
    return this.d.t("import:excelWizard.importFailed", { error: this.words(e) });
  }

  selectSheet(index: number): void {
    this.set({ current: index, refusal: false });
  }

  setRole(column: number, role: ExcelRole): void {
    const { sheet, roles } = this.sheet();
    if (!sheet) return;
    this.set({ refusal: false, roles: { ...this.state().roles, [sheet.name]: roles.map((x, i) => (i === column ? role : x)) } });
  }

  /** The confirmation of the mapping, or its refusal when it has no stem. */
  next(): void {
    if (checkMapping(this.sheet().roles).refused) this.set({ refusal: true });
    else this.set({ step: "confirm" });
  }

  back(): void {
    this.set({ step: "map" });
  }

  /** Stages the sheet shown; then the next sheet is offered, or the wizard closes. */
  async commit(): Promise<void> {
    const { sheet, roles } = this.sheet();
    if (!sheet) return;
    const { invoke, libPath, path, toast, t } = this.d;
    this.set({ step: "committing", error: null });
    try {
      const staged = await invoke("import_excel_commit", { libPath, path, mapping: { sheet: sheet.name, roles } });
      if (!this.open) return;
      const ai = aiRouteCount(staged);
      toast({ level: "success", text: ai > 0 ? t("import:excelWizard.stagedToastAiRoute", { count: staged.length, ai }) : t("import:excelWizard.stagedToast", { count: staged.length }) });
      this.d.onStaged(staged);
      const done = new Set(this.state().done).add(sheet.name);
      this.set({ done });
      if (this.state().sheets?.some((s) => !done.has(s.name))) this.set({ step: "next" });
      else this.d.onClose();
    } catch (e) {
      if (!this.open) return;
      const message = this.failureText(e);
      this.set({ error: message, step: "confirm" });
      toast({ level: "error", text: message });
    }
  }

  /** The first sheet not yet staged, or the end of the wizard when none is left. */
  continueNext(): void {
    const { sheets, done } = this.state();
    if (!sheets) return;
    const i = sheets.findIndex((s) => !done.has(s.name));
    if (i < 0) return this.d.onClose();
    this.set({ current: i, refusal: false, step: "map" });
  }
}

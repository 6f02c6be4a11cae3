// The workspace's three panes (sidebar, centre, inspector) as percentages of the window width,
// and the sheets that replace the side panes outside the wide width class.

export type WidthClass = "wide" | "medium" | "narrow";

export const WIDE_FROM_PX = 1100;
export const MEDIUM_FROM_PX = 800;
export const SHEET_WIDTH_PX = { left: 280, right: 420 } as const;

export const PANE_LIMITS = {
  sidebar: { default: 18, min: 12, max: 30 },
  centre: { default: 52, min: 30 },
  inspector: { default: 30, min: 22, max: 40 },
} as const;

export interface PaneSizes {
  sidebar: number;
  centre: number;
  inspector: number;
}

export function widthClass(widthPx: number): WidthClass {
  return widthPx >= WIDE_FROM_PX ? "wide" : widthPx >= MEDIUM_FROM_PX ? "medium" : "narrow";
}

/** Outside the wide class the sidebar and the question detail open as sheets. */
export function usesSheets(cls: WidthClass): boolean {
  return cls !== "wide";
}

/** Sizes before any were saved: a narrow window starts with the sidebar collapsed unless pinned. */
export function defaultPaneSizes(widthPx: number, pinned: { left: boolean; right: boolean }): PaneSizes {
  const cls = widthClass(widthPx);
  const sidebar = cls === "narrow" && !pinned.left ? 0 : PANE_LIMITS.sidebar.default;
  const inspector = cls === "wide" || pinned.right ? PANE_LIMITS.inspector.default : 0;
  return { sidebar, centre: 100 - sidebar - inspector, inspector };
}

const clampOpen = (v: number, min: number, max: number) => (v <= 0 ? 0 : Math.min(max, Math.max(min, v)));

/**
 * Saved sizes made valid again: a side pane is either collapsed (0) or within its limits, and
 * the centre takes the rest but keeps at least its minimum, taken from the inspector first.
 * Anything that is not three finite numbers gives the defaults.
 */
export function restorePaneSizes(saved: unknown, fallback: PaneSizes): PaneSizes {
  const s = saved as Partial<PaneSizes> | null;
  const ok = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
  if (typeof s !== "object" || s === null || !ok(s.sidebar) || !ok(s.centre) || !ok(s.inspector)) return fallback;
  let sidebar = clampOpen(s.sidebar, PANE_LIMITS.sidebar.min, PANE_LIMITS.sidebar.max);
  let inspector = clampOpen(s.inspector, PANE_LIMITS.inspector.min, PANE_LIMITS.inspector.max);
  if (100 - sidebar - inspector < PANE_LIMITS.centre.min) {
    inspector = Math.max(0, 100 - PANE_LIMITS.centre.min - sidebar);
    if (inspector > 0 && inspector < PANE_LIMITS.inspector.min) inspector = 0;
  }
  if (100 - sidebar - inspector < PANE_LIMITS.centre.min) sidebar = 0;
  return { sidebar, centre: 100 - sidebar - inspector, inspector };
}

/**
 * What a side's toggle acts on: an open pane is collapsed in every class; a collapsed one is
 * opened again in the wide class, and outside it the side opens as a sheet instead.
 */
export function toggleTarget(cls: WidthClass, paneOpen: boolean): "pane" | "sheet" {
  return paneOpen || !usesSheets(cls) ? "pane" : "sheet";
}

/** Selecting a question opens the right sheet where the detail has no pane to show in. */
export function selectionOpensSheet(cls: WidthClass, inspectorOpen: boolean): boolean {
  return usesSheets(cls) && !inspectorOpen;
}

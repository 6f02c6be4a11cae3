// The one way the interface writes a moment for its reader: every date and time on screen goes
// through `formatDateTime` (or `formatDate`), whose layout is a catalogue text, so a Chinese
// reader sees "2026年12月30日 16:11:55" whatever the back end sent.
//
//   formatDateTime(t, "2026-12-30T08:11:55Z");          // "2026年12月30日 16:11" (in UTC+8)
//   formatDateTime(t, 1798618315000, { seconds: true }); // "2026年12月30日 16:11:55"
//
// A moment may come as milliseconds or seconds since 1970 (a number, or a text of digits), as an
// ISO 8601 text ("2026-12-30T08:11:55Z", with or without "T", with or without its zone; without
// a zone it is local time) or as a Date. A value that reads as none of these is shown as it came,
// so nothing the back end said is lost; nothing (null, undefined, "") is shown as "".
// A lookup of the catalogue, as the screens pass it.
type Translate = (key: string, values?: Record<string, unknown>) => string;

export type TimeValue = number | string | Date | null | undefined;

// Below this a number counts as seconds: 1e11 ms is 1973, 1e11 s is the year 5138.
const SECONDS_LIMIT = 1e11;

/** The moment a value names, or null when it names none. */
export function readMoment(value: TimeValue): Date | null {
  if (value === null || value === undefined) return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return null;
    return new Date(Math.abs(value) < SECONDS_LIMIT ? value * 1000 : value);
  }
  const text = value.trim();
  if (text === "") return null;
  if (/^-?\d+(\.\d+)?$/.test(text)) return readMoment(Number(text));
  // "2026-12-30 08:11:55" is read as "2026-12-30T08:11:55": engines differ on the blank.
  const m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(:\d{2}(\.\d+)?)?)(Z|[+-]\d{2}:?\d{2})?$/i.exec(text);
  if (m) {
    const zone = m[5] ? (m[5].toUpperCase() === "Z" ? "Z" : m[5].replace(/^([+-]\d{2})(\d{2})$/, "$1:$2")) : "";
    const d = new Date(`${m[1]}T${m[2]}${zone}`);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  // A date alone is that day in local time (the engine would read it as UTC).
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
  return null;
}

const two = (n: number) => String(n).padStart(2, "0");

function fields(d: Date) {
  return {
    year: String(d.getFullYear()),
    month: String(d.getMonth() + 1),
    day: String(d.getDate()),
    month2: two(d.getMonth() + 1),
    day2: two(d.getDate()),
    hour: two(d.getHours()),
    minute: two(d.getMinutes()),
    second: two(d.getSeconds()),
  };
}

function shown(value: TimeValue): string {
  if (value === null || value === undefined) return "";
  return value instanceof Date ? "" : String(value).trim();
}

/** A moment as date and time in local time: minutes, or seconds when asked. */
export function formatDateTime(t: Translate, value: TimeValue, opts: { seconds?: boolean } = {}): string {
  const d = readMoment(value);
  if (!d) return shown(value);
  return t(opts.seconds ? "common:dateTime.dateTimeSeconds" : "common:dateTime.dateTime", fields(d));
}

/** A moment's day in local time. */
export function formatDate(t: Translate, value: TimeValue): string {
  const d = readMoment(value);
  if (!d) return shown(value);
  return t("common:dateTime.date", fields(d));
}

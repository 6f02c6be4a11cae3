import { describe, expect, it } from "vitest";
import { createCatalogue, translate } from "./catalogue";
import { formatDate, formatDateTime, readMoment, type TimeValue } from "./dateTime";

const local = new Date(2026, 11, 30, 16, 11, 55); // 30 Dec 2026, 16:11:55 here
const localMs = local.getTime();
// The same moment written in UTC, whatever the machine's zone.
const iso = local.toISOString(); // "2026-12-30T…Z"

async function zh() {
  const i18n = await createCatalogue("zh-CN");
  return (key: string, values?: Record<string, unknown>) => translate(i18n, key, values);
}

describe("readMoment", () => {
  it.each<[string, TimeValue, number | null]>([
    ["milliseconds", localMs, localMs],
    ["seconds", Math.floor(localMs / 1000), Math.floor(localMs / 1000) * 1000],
    ["seconds as digits", String(Math.floor(localMs / 1000)), Math.floor(localMs / 1000) * 1000],
    ["milliseconds as digits", String(localMs), localMs],
    ["ISO with Z", iso, localMs],
    ["ISO without milliseconds", iso.replace(/\.\d+Z$/, "Z"), localMs],
    ["ISO with a blank for T", iso.replace("T", " "), localMs],
    ["ISO with a zone offset", "2026-12-30T16:11:55+08:00", Date.UTC(2026, 11, 30, 8, 11, 55)],
    ["ISO with a compact offset", "2026-12-30T16:11:55+0800", Date.UTC(2026, 11, 30, 8, 11, 55)],
    ["ISO without a zone is local", "2026-12-30T16:11:55", localMs],
    ["a date alone is local midnight", "2026-12-30", new Date(2026, 11, 30).getTime()],
    ["a Date", local, localMs],
    ["empty", "", null],
    ["null", null, null],
    ["undefined", undefined, null],
    ["words", "yesterday", null],
    ["not a number", Number.NaN, null],
    ["an invalid Date", new Date("x"), null],
  ])("%s", (_, value, want) => {
    expect(readMoment(value)?.getTime() ?? null).toBe(want);
  });
});

describe("formatDateTime in Chinese", () => {
  it.each<[string, TimeValue, { seconds?: boolean }, string]>([
    ["minutes from milliseconds", localMs, {}, "2026年12月30日 16:11"],
    ["seconds from milliseconds", localMs, { seconds: true }, "2026年12月30日 16:11:55"],
    ["an ISO text", iso, { seconds: true }, "2026年12月30日 16:11:55"],
    ["seconds since 1970", Math.floor(localMs / 1000), {}, "2026年12月30日 16:11"],
    ["a morning keeps its leading zeros", new Date(2027, 0, 2, 7, 5, 9), { seconds: true }, "2027年1月2日 07:05:09"],
    ["midnight", new Date(2027, 0, 2, 0, 0, 0), {}, "2027年1月2日 00:00"],
    ["an unreadable text is kept", "不久前", {}, "不久前"],
    ["nothing is empty", null, {}, ""],
  ])("%s", async (_, value, opts, want) => {
    expect(formatDateTime(await zh(), value, opts)).toBe(want);
  });

  it("never writes the American or the machine's layout", async () => {
    const text = formatDateTime(await zh(), iso, { seconds: true });
    expect(text).not.toMatch(/[AP]M|\/|T\d|Z$/);
  });

  it("formatDate gives the day only", async () => {
    expect(formatDate(await zh(), iso)).toBe("2026年12月30日");
    expect(formatDate(await zh(), "2026-03-04")).toBe("2026年3月4日");
  });
});

describe("formatDateTime in English", () => {
  it("uses the English layout of the catalogue", async () => {
    const i18n = await createCatalogue("en");
    const t = (key: string, values?: Record<string, unknown>) => translate(i18n, key, values);
    expect(formatDateTime(t, localMs, { seconds: true })).toBe("2026-12-30 16:11:55");
    expect(formatDate(t, new Date(2027, 0, 2))).toBe("2027-01-02");
  });
});

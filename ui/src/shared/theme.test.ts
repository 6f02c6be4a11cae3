import { describe, expect, it } from "vitest";
import { readTheme, writeTheme } from "./theme";

function store(initial: Record<string, string>) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    data,
  };
}

describe("readTheme", () => {
  it.each([
    [{}, "light"],
    [{ "kv-theme": '"dark"' }, "dark"],
    [{ "kv-theme": '"light"' }, "light"],
    [{ "kv-theme": "dark" }, "light"], // not JSON
    [{ "kv-theme": '"blue"' }, "light"],
    [{ "kv-theme": "1" }, "light"],
  ])("%j gives %s", (initial, expected) => {
    expect(readTheme(store(initial as Record<string, string>))).toBe(expected);
  });

  it("a throwing store gives the default", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
    };
    expect(readTheme(broken)).toBe("light");
  });

  it("writes JSON that reads back", () => {
    const s = store({});
    writeTheme(s, "dark");
    expect(s.data.get("kv-theme")).toBe('"dark"');
    expect(readTheme(s)).toBe("dark");
  });
});

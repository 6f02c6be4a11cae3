import { describe, expect, it } from "vitest";
import { keyLines } from "./keyPool";

describe("the keys of a key field", () => {
  it.each([
    ["sk-1", ["sk-1"]],
    ["  sk-1  \n\nsk-2\r\n", ["sk-1", "sk-2"]],
    ["\n \n", []],
  ])("%j holds %j", (text, want) => {
    expect(keyLines(text)).toEqual(want);
  });
});

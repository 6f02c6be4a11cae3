// @vitest-environment happy-dom
// The card picture's road: the drawn PNG's bytes go unchanged to the shell's image writer and,
// as Base64, to `save_question_card_png`; the background is opaque; file names are safe.
import { afterEach, describe, expect, it } from "vitest";
import { setShell } from "../ipc/shell";
import { FakeShell } from "../ipc/testing/fakeShell";
import { base64Of, cardBackground, cardFileName, copyCardImage, downloadCardImage, type Draw } from "./cardImage";

const PNG = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 255, 1, 128]);

function fakeDraw(seen: unknown[]): Draw {
  return async (element, options) => {
    seen.push([element.id, options]);
    return { toBlob: (done: (b: Blob | null) => void) => done(new Blob([PNG], { type: "image/png" })) } as unknown as HTMLCanvasElement;
  };
}

function card(id: string, background: string, own = ""): HTMLElement {
  const outer = document.createElement("div");
  outer.style.backgroundColor = background;
  const el = document.createElement("div");
  el.id = id;
  if (own) el.style.backgroundColor = own;
  outer.appendChild(el);
  document.body.appendChild(outer);
  return el;
}

describe("card image", () => {
  afterEach(() => setShell(undefined));

  it("copies the drawn PNG through the shell's clipboard writer and closes the image", async () => {
    const shell = new FakeShell().on("plugin:image|from_bytes", () => 7).on("plugin:clipboard-manager|write_image", () => null).on("plugin:resources|close", () => null);
    const seen: unknown[] = [];
    await copyCardImage(card("c1", "rgb(250, 250, 248)"), shell, fakeDraw(seen));
    expect(shell.calls).toEqual([
      { cmd: "plugin:image|from_bytes", args: { bytes: [...PNG] } },
      { cmd: "plugin:clipboard-manager|write_image", args: { image: 7 } },
      { cmd: "plugin:resources|close", args: { rid: 7 } },
    ]);
    expect(seen).toEqual([["c1", { useCORS: true, backgroundColor: "rgb(250, 250, 248)", scale: 1, logging: false, onclone: expect.any(Function) }]]);
  });

  it("saves the same PNG as Base64 under the question's id", async () => {
    const shell = new FakeShell().on("save_question_card_png", () => "/home/t/q-1.png");
    setShell(shell);
    expect(await downloadCardImage(card("c2", "white"), "q/1", shell, fakeDraw([]))).toBe("/home/t/q-1.png");
    const [call] = shell.callsOf("save_question_card_png");
    expect(call!.args.suggestedName).toBe("q_1.png");
    expect(Uint8Array.from(atob(call!.args.pngBase64 as string), (c) => c.charCodeAt(0))).toEqual(PNG);
  });

  it.each([
    ["rgba(250, 250, 248, 0.86)", "", "rgb(250, 250, 248)"],
    ["rgb(22, 22, 21)", "", "rgb(22, 22, 21)"],
    ["transparent", "", "rgb(255, 255, 255)"],
    // A translucent card over the window: laid over it, not taken at full strength.
    ["rgba(250, 250, 250, 0.86)", "rgba(0, 0, 0, 0.5)", "rgb(125, 125, 125)"],
    ["rgb(200, 100, 0)", "rgba(0, 0, 0, 0)", "rgb(200, 100, 0)"],
  ])("on %s a card of %s is drawn on %s", (bg, own, want) => {
    expect(cardBackground(card("c3", bg, own))).toBe(want);
  });

  it("encodes large pictures without overflowing the call stack", () => {
    const big = new Uint8Array(300_000).map((_, i) => i % 251);
    expect(atob(base64Of(big)).length).toBe(big.length);
    expect(cardFileName("")).toBe("question.png");
  });
});

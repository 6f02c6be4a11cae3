// Test helpers: a memory store with the local-storage interface, and a React root rendered
// under act() in the test's DOM.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

export function memoryStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, String(v)),
    removeItem: (k: string) => void data.delete(k),
  };
}

export async function mount(node: ReactNode): Promise<{ root: Root; container: HTMLElement; unmount: () => Promise<void> }> {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(node));
  return {
    root,
    container,
    unmount: async () => {
      await act(async () => root.unmount());
      container.remove();
    },
  };
}

/** What of `el` a reader sees as characters of the source: its text outside typeset formulas
 *  (a formula's own nodes hold its glyphs and, hidden, its source for assistive reading). */
export function textOutsideFormulas(el: Element): string {
  const walker = el.ownerDocument.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let out = "";
  while (walker.nextNode()) if (!walker.currentNode.parentElement?.closest(".katex")) out += walker.currentNode.textContent;
  return out;
}

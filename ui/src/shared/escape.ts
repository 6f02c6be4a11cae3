// The Escape key closes the most recently opened layer (dialog, panel, pop-up) that registered
// itself. Base layers (such as clearing the selected question) close only when no other layer
// is open. Ignored while an input method composes, for repeated presses and when another
// handler already used the key.
//
//   const off = escapeLayers.register(() => setOpen(false));
//   ...
//   off(); // when the layer closes
export interface Layer {
  close: () => void;
  base: boolean;
}

export class EscapeStack {
  private layers: Layer[] = [];

  /** Registers a layer (the newest is closed first); returns its removal. */
  register(close: () => void, options: { base?: boolean } = {}): () => void {
    const layer: Layer = { close, base: options.base === true };
    this.layers.push(layer);
    return () => {
      this.layers = this.layers.filter((l) => l !== layer);
    };
  }

  /** The layer an Escape press closes now, if any. */
  top(): Layer | undefined {
    for (let i = this.layers.length - 1; i >= 0; i--) if (!this.layers[i].base) return this.layers[i];
    return this.layers[this.layers.length - 1];
  }

  /** Handles a key press; true when it closed a layer. */
  handle(e: Pick<KeyboardEvent, "key" | "repeat" | "isComposing" | "defaultPrevented" | "preventDefault"> & { keyCode?: number }): boolean {
    if (e.key !== "Escape" || e.repeat || e.isComposing || e.keyCode === 229 || e.defaultPrevented) return false;
    const layer = this.top();
    if (!layer) return false;
    e.preventDefault();
    layer.close();
    return true;
  }

  /** Listens on `target`; returns the remover. */
  listen(target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    const onKey = (e: Event) => void this.handle(e as KeyboardEvent);
    target.addEventListener("keydown", onKey);
    return () => target.removeEventListener("keydown", onKey);
  }
}

/** The page's one stack. */
export const escapeLayers = new EscapeStack();

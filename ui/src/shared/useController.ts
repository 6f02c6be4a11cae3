// A view's controller: made once for the view's life and handed the view's latest props at each
// render (its `bind`, which tells no one), so that its callbacks always reach the newest ones.
//
//   const c = useController((d) => new ConflictsController(d), { invoke, toast, t, … });
//   const s = useSyncExternalStore(c.subscribe, c.state, c.state);
import { useState } from "react";

export function useController<C extends { bind(deps: D): void }, D>(make: (deps: D) => C, deps: D): C {
  const [c] = useState(() => make(deps));
  c.bind(deps);
  return c;
}

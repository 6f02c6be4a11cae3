// The active subject of the library: asked of `subjects` when the library or its data changes,
// merged with the administrator's preset subjects (analysisData.activeSubject). Until the reply
// arrives, and when it fails, the last subject found stays.
import { useEffect, useState } from "react";
import { pageStorage } from "../shared/storage";
import type { Invoke } from "../ipc/commands";
import { activeSubject, presetSubjects } from "./analysis/analysisData";

export function useActiveSubject(invoke: Invoke, path: string, revision: number, enabled: boolean): string {
  const [subject, setSubject] = useState("");
  useEffect(() => {
    if (!enabled || !path) return;
    let live = true;
    invoke("subjects", {}).then(
      (reply) => live && setSubject((was) => activeSubject(reply, presetSubjects(pageStorage()), was)),
      () => undefined,
    );
    return () => void (live = false);
  }, [invoke, path, revision, enabled]);
  return subject;
}

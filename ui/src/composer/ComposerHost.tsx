// The exam composer's place in the workspace: a full-window layer while a basket has opened it.
// A change of library closes it, since its plan belongs to the library it was opened for.
import { useEffect } from "react";
import { closeComposer, useComposerRequest } from "./composerStore";
import { ExamComposer } from "./ExamComposer";

export function ComposerHost(props: { libPath: string; subject?: string | null }) {
  const request = useComposerRequest();
  useEffect(() => {
    if (request && request.libPath !== props.libPath) closeComposer();
  }, [request, props.libPath]);
  if (!request || request.libPath !== props.libPath) return null;
  return <ExamComposer libraryRoot={request.libPath} subject={request.subject ?? props.subject} basketIds={request.questionIds} onClose={closeComposer} />;
}

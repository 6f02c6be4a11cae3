// The library chat (题库问答) of the bottom bar: the question-bank assistant's panel, with one
// conversation per library and subject. Choosing a cited question opens it in the detail.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { AssistantSession } from "../../ai/assistant";
import { AssistantPanel } from "../../ai/AssistantPanel";
import "./libraryChat.css";

export function LibraryChat({ path, subject, onOpenQuestion }: { path: string; subject: string; onOpenQuestion: (qid: string) => void }) {
  const { t } = useTranslation();
  const text = (key: string, values?: Record<string, unknown>) => t(key, values);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const session = useMemo(() => new AssistantSession({ libPath: path, subject, text }), [path, subject]);
  return (
    <span className="kv-library-chat">
      <AssistantPanel session={session} onOpenQuestion={onOpenQuestion} text={text} />
    </span>
  );
}

// Reading the JSON of an AI reply: the first fenced block (``` optionally marked json) or the
// whole text, then the stretch from the first "{" to the last "}" (else "[" to "]").
export function jsonTextOf(reply: string): string {
  const fence = /```[ \t]*(?:json)?[ \t]*\r?\n?([\s\S]*?)```/i.exec(reply);
  const text = (fence ? fence[1] : reply).trim();
  const open = text.indexOf("{");
  const close = text.lastIndexOf("}");
  if (open >= 0 && close > open) return text.slice(open, close + 1);
  const lo = text.indexOf("[");
  const hi = text.lastIndexOf("]");
  if (lo >= 0 && hi > lo) return text.slice(lo, hi + 1);
  return text;
}

/** The reply's JSON value; a reply that holds none fails with a message for the user. */
export function parseReplyJson(reply: string): unknown {
  try {
    return JSON.parse(jsonTextOf(reply));
  } catch {
    throw new Error("AI 返回的内容不是合法 JSON，未作任何修改");
  }
}

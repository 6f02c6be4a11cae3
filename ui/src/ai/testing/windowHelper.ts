// The interface's AI functions for the window tests, run by vite-node: the test drives the
// real window and back end, and asks this helper what the interface would send and write.
// One JSON request on standard input, one JSON answer on standard output:
//   {"op":"choice","replies":{"ai_get_settings":…,"ai_custom_list":…}}    -> AiChoice | null
//   {"op":"requests","choice":…,"source":…,"stage":…}                    -> {purpose: request}
//   {"op":"apply","source":…,"replies":{purpose: text}}                   -> {purpose: outcome}
//   {"op":"figure","choice":…,"mode":…,"description":…,"source":…,"folders":…} -> {command, request}
//   {"op":"insert","mode":…,"source":…,"code":…}                         -> {source} | {error}
//   {"op":"rag","choice":…,"question":…,"subject":…,"found":[…],"questions":[…]} -> request
import { setShell } from "../../ipc/shell";
import { FakeShell } from "../../ipc/testing/fakeShell";
import { parseQuestion } from "../../model/questionSource";
import { actionPrompt, AI_PURPOSES, readActionReply, resultSource } from "../actions";
import { AssistantSession } from "../assistant";
import { figureSnippet, generateFigure, insertIntoQuestion } from "../figure";
import { currentAiChoice, type AiChoice } from "../modelChoice";
import { sha256Hex } from "../sha256";

type Input = Record<string, any>;

async function answer(input: Input): Promise<unknown> {
  switch (input.op) {
    case "choice": {
      const shell = new FakeShell();
      for (const [cmd, reply] of Object.entries(input.replies as Record<string, unknown>)) shell.onRaw(cmd, () => reply);
      setShell(shell);
      try {
        return { choice: await currentAiChoice(input.libPath ?? "/lib") };
      } catch (e) {
        return { error: (e as Error).message };
      }
    }
    case "requests": {
      const q = parseQuestion(input.source);
      const choice = input.choice as AiChoice;
      const out: Record<string, unknown> = {};
      for (const purpose of AI_PURPOSES) {
        out[purpose] = {
          provider: choice.provider,
          model: choice.model,
          prompt: actionPrompt(purpose, q, { stage: input.stage }),
          purpose,
          qid_hash: sha256Hex(q.id),
        };
      }
      return out;
    }
    case "apply": {
      const q = parseQuestion(input.source);
      const out: Record<string, unknown> = {};
      for (const [purpose, text] of Object.entries(input.replies as Record<string, string>)) {
        try {
          const result = readActionReply(purpose as never, text);
          if (result.purpose === "variant") out[purpose] = { stage: { fileName: `ai-variant-${q.id}.tex`, content: result.tex } };
          else out[purpose] = { source: resultSource(q, result) };
        } catch (e) {
          out[purpose] = { error: (e as Error).message };
        }
      }
      return out;
    }
    case "figure": {
      let sent: unknown = null;
      let command = "";
      const record = (name: string) => (args: Record<string, unknown>) => {
        command = name;
        sent = args.request;
        return { success: false, attempts: 0, diagnostics: [] };
      };
      setShell(new FakeShell().onRaw("ai_generate_tikz", record("ai_generate_tikz")).onRaw("ai_generate_typst_figure", record("ai_generate_typst_figure")));
      await generateFigure(input.mode, input.description, parseQuestion(input.source), "/lib", input.folders, input.choice);
      return { command, request: sent };
    }
    case "insert": {
      try {
        return { source: insertIntoQuestion(input.source, figureSnippet(input.mode, input.code)) };
      } catch (e) {
        return { error: (e as Error).message };
      }
    }
    case "rag": {
      let sent: unknown = null;
      const shell = new FakeShell().onRaw("ai_rag_query", (args) => {
        sent = args.request;
        return { text: "", citations: [], cost_cny: 0 };
      });
      setShell(shell);
      const byId = new Map((input.questions as { qid: string; raw: string }[]).map((q) => [q.qid, q.raw]));
      const session = new AssistantSession({
        libPath: input.libPath ?? "/lib",
        subject: input.subject,
        choice: async () => input.choice,
        deps: {
          search: async () => input.found,
          read: async (ids) => ids.filter((id) => byId.has(id)).map((qid) => ({ qid, raw: byId.get(qid)! })),
          accuracy: async () => input.accuracy ?? { buckets: [], total: 0, withStats: 0 },
          points: async () => input.points ?? [],
        },
      });
      await session.send(input.question);
      return { request: sent, messages: session.messages };
    }
  }
  throw new Error(`unknown op ${input.op}`);
}

async function readInput(): Promise<Input> {
  // Standard input may be a non-blocking pipe: read it as a stream, not in one call.
  const chunks: Buffer[] = [];
  for await (const chunk of process.stdin) chunks.push(chunk as Buffer);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

readInput()
  .then(answer)
  .then((out) => process.stdout.write(JSON.stringify(out)))
  .catch((e) => {
    process.stderr.write(String(e));
    process.exit(1);
  });

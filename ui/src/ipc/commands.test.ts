import { describe, expect, it } from "vitest";
import { COMMAND_KEYS, UNCALLED_COMMANDS } from "./commands";
import { invokeCommand } from "./invoke";

const table: Record<string, readonly string[]> = COMMAND_KEYS;

// The dispatcher's commands the interface never calls.
const NOT_CALLED = [
  "ai_get_fallback_models",
  "ai_set_fallback_models",
  "ai_log_query",
  "ai_log_count",
  "ai_log_export_csv",
  "ai_log_purge",
  "auth_refresh_session",
  "contribution_create",
  "check_toolchain",
  "folder_remove_question",
  "import_check_semantic",
  "import_structure",
  "list_question_revisions",
  "restore_question",
  "load_handout",
  "cloud_sync_list_organizations",
  "http_api_stop",
];

// Commands with no row yet that the interface does not call either.
const NOT_REGISTERED_NOR_CALLED: string[] = [];

describe("command map", () => {
  it("the registered commands the interface never calls are the dispatcher's 17", () => {
    expect([...UNCALLED_COMMANDS].sort()).toEqual([...NOT_CALLED].sort());
  });

  it("holds the 191 commands the interface calls and none of the others", () => {
    expect(Object.keys(table)).toHaveLength(191);
    for (const name of [...NOT_CALLED, ...NOT_REGISTERED_NOR_CALLED]) expect(table).not.toHaveProperty(name);
  });

  it("names are 3 to 32 bytes of lower case and underscores; keys are camelCase and unique", () => {
    for (const [name, keys] of Object.entries(table)) {
      expect(name).toMatch(/^[a-z][a-z0-9]*(_[a-z0-9]+)*$/);
      expect(name.length).toBeGreaterThanOrEqual(3);
      expect(name.length).toBeLessThanOrEqual(32);
      for (const key of keys) expect(key, `${name}.${key}`).toMatch(/^[a-z][A-Za-z0-9]*$/);
      expect(new Set(keys).size, name).toBe(keys.length);
    }
  });

  it.each([
    ["save_question", ["id", "content", "libPath"]],
    ["scan_library", ["path"]],
    ["list_libraries", ["paths"]],
    ["folder_tree", ["library"]],
    ["compose_exam", ["libraryRoot", "plan"]],
    ["cloud_sync_register_library", ["libraryPath", "organizationId", "subjectId"]],
    ["quality_matrix", []],
    ["import_estimate_windows", ["paths", "aiProvider", "aiModel"]],
    ["save_question_card_png", ["pngBase64", "suggestedName"]],
    ["plugin_panel_invoke", ["libPath", "pluginId", "method", "params"]],
  ])("%s sends %j", (name, keys) => {
    expect(table[name]).toEqual(keys);
  });
});

// Checked by the type checker of `npm run build`: never run.
export function typedCalls() {
  void invokeCommand("subjects");
  void invokeCommand("telemetry_view_history");
  void invokeCommand("save_question", { id: "q", content: "x", libPath: "/l" });
  // @ts-expect-error a required key is missing
  void invokeCommand("save_question", { id: "q", content: "x" });
  // @ts-expect-error arguments are required
  void invokeCommand("save_question");
  // @ts-expect-error a key with another spelling
  void invokeCommand("scan_library", { libPath: "/l" });
  // @ts-expect-error a "(or null)" key must be sent
  void invokeCommand("export_exam_bundle", { libraryRoot: "/l", pdfPath: "/p", destinationPath: "/d" });
  // @ts-expect-error not a command of the interface
  void invokeCommand("restore_question", { id: "q", timestamp: "1", libPath: "/l" });
}

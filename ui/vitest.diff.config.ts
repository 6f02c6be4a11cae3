import { defineConfig } from "vitest/config";

// The comparison of the interface's question-source reader with the back end's; it needs the
// built dump program (KOVRIN_FORMAT_DUMP) and runs as its own ctest test.
export default defineConfig({
  test: { include: ["src/**/*.difftest.ts"], environment: "node" },
});

// The benchmark's plug-in: "question.beforeSave" upper-casing the ASCII of the source.
#include <stdint.h>
#include <stdlib.h>

#include "upper_content.inc"

#define KOVRIN_IMPORT(name) __attribute__((import_module("kovrin"), import_name(name)))

KOVRIN_IMPORT("input_length") int64_t input_length(void);
KOVRIN_IMPORT("input_read") void input_read(void* dst);
KOVRIN_IMPORT("block_new") int64_t block_new(const void* src, uint32_t len);
KOVRIN_IMPORT("output_set") void output_set(int64_t handle);

__attribute__((export_name("question_before_save"))) int question_before_save(void) {
  const size_t len = (size_t)input_length();
  char* in = malloc(len + 1);
  char* out = malloc(len + 1);
  if (!in || !out) return 1;
  input_read(in);
  const size_t n = upper_content(in, len, out);
  output_set(block_new(out, (uint32_t)n));
  free(out);
  free(in);
  return 0;
}

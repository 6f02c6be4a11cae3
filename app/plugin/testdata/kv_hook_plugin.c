// A "question.beforeSave" hook in C for the tests that reaches the host: it keeps the payload it
// received under the key "last" of its key-value store, logs that it ran, and hands the payload
// back unchanged.
#include <stdint.h>
#include <stdlib.h>

#define KOVRIN_IMPORT(name) __attribute__((import_module("kovrin"), import_name(name)))
#define HOST_IMPORT(name) __attribute__((import_module("env"), import_name(name)))

KOVRIN_IMPORT("input_length") int64_t input_length(void);
KOVRIN_IMPORT("input_read") void input_read(void* dst);
KOVRIN_IMPORT("block_new") int64_t block_new(const void* src, uint32_t len);
KOVRIN_IMPORT("output_set") void output_set(int64_t handle);

HOST_IMPORT("kv_set") void host_kv_set(int64_t key, int64_t value);
HOST_IMPORT("log") void host_log(int64_t level, int64_t message);

__attribute__((export_name("question_before_save"))) int question_before_save(void) {
  const size_t len = (size_t)input_length();
  char* in = malloc(len + 1);
  if (!in) return 1;
  input_read(in);
  const int64_t payload = block_new(in, (uint32_t)len);
  host_kv_set(block_new("last", 4), payload);
  host_log(block_new("info", 4), block_new("saw a save", 10));
  output_set(payload);
  free(in);
  return 0;
}

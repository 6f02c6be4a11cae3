// A text hook in C for the tests that spins forever on a payload holding "SPIN", and that, like
// an allocator caught mid-update, refuses every later call of an instance whose call did not
// come back: only a fresh instance serves again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define KOVRIN_IMPORT(name) __attribute__((import_module("kovrin"), import_name(name)))

KOVRIN_IMPORT("input_length") int64_t input_length(void);
KOVRIN_IMPORT("input_read") void input_read(void* dst);
KOVRIN_IMPORT("block_new") int64_t block_new(const void* src, uint32_t len);
KOVRIN_IMPORT("output_set") void output_set(int64_t handle);
KOVRIN_IMPORT("error_set") void error_set(int64_t handle);

static int mid_update = 0;

__attribute__((export_name("question_before_save"))) int question_before_save(void) {
  if (mid_update) {
    static const char msg[] = "state left mid-update by an earlier call";
    error_set(block_new(msg, sizeof msg - 1));
    return 1;
  }
  mid_update = 1;
  const size_t len = (size_t)input_length();
  char* in = malloc(len + 1);
  if (!in) return 1;
  input_read(in);
  in[len] = 0;
  if (strstr(in, "SPIN")) {
    for (volatile int spin = 1; spin;) {
    }
  }
  output_set(block_new(in, (uint32_t)len));
  free(in);
  mid_update = 0;
  return 0;
}

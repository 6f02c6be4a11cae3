// A plug-in's back end in C, built for the tests with clang --target=wasm32-wasi as a reactor: it
// uses the C library's allocator, formatting and stdout, and calls through a function table.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KOVRIN_IMPORT(name) __attribute__((import_module("kovrin"), import_name(name)))

KOVRIN_IMPORT("input_length") int64_t input_length(void);
KOVRIN_IMPORT("input_read") void input_read(void* dst);
KOVRIN_IMPORT("block_new") int64_t block_new(const void* src, uint32_t len);
KOVRIN_IMPORT("output_set") void output_set(int64_t handle);
KOVRIN_IMPORT("error_set") void error_set(int64_t handle);

static char* read_input(size_t* len) {
  *len = (size_t)input_length();
  char* buf = malloc(*len + 1);
  if (!buf) return NULL;
  input_read(buf);
  buf[*len] = 0;
  return buf;
}

static int shout(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = (char)(s[i] - 'a' + 'A');
  return 0;
}
static int keep(char* s, size_t n) {
  (void)s;
  (void)n;
  return 0;
}
// Chosen at run time, so the calls go through the module's function table.
static int (*const transforms[])(char*, size_t) = {keep, shout};
static volatile int which = 0;

__attribute__((export_name("echo"))) int echo(void) {
  size_t len = 0;
  char* in = read_input(&len);
  if (!in) return 1;
  transforms[which](in, len);
  size_t cap = len + 32;
  char* out = malloc(cap);
  int n = snprintf(out, cap, "echo(%zu): %s", len, in);
  printf("plug-in says: %s\n", in);
  fflush(stdout);
  output_set(block_new(out, (uint32_t)n));
  free(out);
  free(in);
  return 0;
}

__attribute__((export_name("fail"))) int fail(void) {
  size_t len = 0;
  char* in = read_input(&len);
  char msg[128];
  int n = snprintf(msg, sizeof msg, "E-DEMO: refused %d bytes", (int)len);
  error_set(block_new(msg, (uint32_t)n));
  free(in);
  return 3;
}

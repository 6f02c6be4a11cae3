// A plug-in that hands its input to one host function per export and gives back what the host
// answered. Two-argument functions take their arguments from the input split at its first line
// feed. Built for the tests with clang --target=wasm32-wasi as a reactor.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define KOVRIN_IMPORT(name) __attribute__((import_module("kovrin"), import_name(name)))
#define HOST_IMPORT(name) __attribute__((import_module("env"), import_name(name)))

KOVRIN_IMPORT("input_length") int64_t input_length(void);
KOVRIN_IMPORT("input_read") void input_read(void* dst);
KOVRIN_IMPORT("block_new") int64_t block_new(const void* src, uint32_t len);
KOVRIN_IMPORT("output_set") void output_set(int64_t handle);

HOST_IMPORT("kv_get") int64_t host_kv_get(int64_t key);
HOST_IMPORT("kv_set") void host_kv_set(int64_t key, int64_t value);
HOST_IMPORT("log") void host_log(int64_t level, int64_t message);
HOST_IMPORT("question_get") int64_t host_question_get(int64_t qid);
HOST_IMPORT("question_search") int64_t host_question_search(int64_t args);
HOST_IMPORT("question_save") void host_question_save(int64_t qid, int64_t source);
HOST_IMPORT("net_fetch") int64_t host_net_fetch(int64_t url);

static char* input;
static size_t input_len;

static int64_t whole_input(void) {
  input_len = (size_t)input_length();
  free(input);
  input = malloc(input_len + 1);
  input_read(input);
  return block_new(input, (uint32_t)input_len);
}

// The input's two parts around its first line feed, as two blocks.
static void split_input(int64_t* first, int64_t* second) {
  whole_input();
  char* nl = memchr(input, '\n', input_len);
  size_t a = nl ? (size_t)(nl - input) : input_len;
  *first = block_new(input, (uint32_t)a);
  *second = nl ? block_new(nl + 1, (uint32_t)(input_len - a - 1)) : block_new("", 0);
}

static const char kDone[] = "done";

__attribute__((export_name("kv_get"))) int kv_get(void) {
  output_set(host_kv_get(whole_input()));
  return 0;
}

__attribute__((export_name("kv_set"))) int kv_set(void) {
  int64_t key, value;
  split_input(&key, &value);
  host_kv_set(key, value);
  output_set(block_new(kDone, 4));
  return 0;
}

// kv_set, then kv_get of the same key in the same call.
__attribute__((export_name("kv_round_trip"))) int kv_round_trip(void) {
  int64_t key, value;
  split_input(&key, &value);
  host_kv_set(key, value);
  output_set(host_kv_get(key));
  return 0;
}

__attribute__((export_name("log"))) int log_line(void) {
  int64_t level, message;
  split_input(&level, &message);
  host_log(level, message);
  output_set(block_new(kDone, 4));
  return 0;
}

__attribute__((export_name("question_get"))) int question_get(void) {
  output_set(host_question_get(whole_input()));
  return 0;
}

__attribute__((export_name("question_search"))) int question_search(void) {
  output_set(host_question_search(whole_input()));
  return 0;
}

__attribute__((export_name("question_save"))) int question_save(void) {
  int64_t qid, source;
  split_input(&qid, &source);
  host_question_save(qid, source);
  output_set(block_new(kDone, 4));
  return 0;
}

__attribute__((export_name("net_fetch"))) int net_fetch(void) {
  output_set(host_net_fetch(whole_input()));
  return 0;
}

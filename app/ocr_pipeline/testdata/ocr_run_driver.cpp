// A small program that runs one OCR import the way the commands do, for the tests that kill a
// run in the middle (SIGKILL) and run the same document again.
//
//   kovrin_ocr_run_driver <input.json> <chat base address> <AI consent folder>
//
// <input.json> holds the `input` argument of `ocr_import`. deep_seek is pointed at the chat
// address (a loopback fake); keys come from the input, never from the user's keyring. Prints
// the reply and exits 0, or prints the error and exits 1.
#include <cstdio>
#include <string>

#include "app/ai/consent_dir.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ocr_pipeline/ocr_import_commands.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/testing/fake_credential_store.hpp"

int main(int argc, char** argv) {
  using namespace kovrin::app;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <input.json> <chat url> <consent dir>\n", argv[0]);
    return 2;
  }
  auto text = kovrin::read_file_bytes(argv[1]);
  if (!text) return 2;
  auto value = kovrin::json::parse(*text);
  if (!value) return 2;
  auto input = read_ocr_pipeline_input(*value);
  if (!input) {
    std::fprintf(stderr, "%s\n", input.error().c_str());
    return 2;
  }
  set_ai_consent_dir(argv[3]);
  set_cloud_base_address_for_test(ProviderKind::deep_seek, std::string(argv[2]));
  kovrin::testing::FakeCredentialStore store;
  OcrRunSeams seams;
  seams.recognition.credentials = &store;
  SearchState search;
  ImportGate gate;
  auto summary = run_ocr_pipeline(*input, search, gate.lock, {}, seams);
  if (!summary) {
    std::printf("%s\n", fmt_app_error(summary.error()).c_str());
    return 1;
  }
  std::printf("%s\n", ocr_import_summary_text(*summary).c_str());
  return 0;
}

// Test helpers of OCR imports end to end: PDFs written by LibreOffice from page texts, the
// MinerU result archive of the same texts (so a test knows what each page holds), a library
// whose OCR provider is the loopback MinerU fake and whose AI is the loopback chat fake.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/testing/usage_fixture.hpp"
#include "app/import_extract/testing/fake_openai_server.hpp"
#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_pipeline/ocr_runner.hpp"
#include "app/ocr_recognize/testing/fake_mineru.hpp"
#include "app/ocr_settings/ocr_custom_providers.hpp"
#include "app/ocr_settings/ocr_ident.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/fake_credential_store.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A small red PNG, written by hand.
inline std::string tiny_png() {
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    auto be32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
  };
  const int w = 8;
  std::string raw;
  for (int y = 0; y < w; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < w; ++x) raw += std::string("\xff\x00\x00", 3);
  }
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf len = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &len,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(len);
  const std::string ihdr = std::string("\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0", 13);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// A PDF of one page per text (lines as paragraphs, a picture on the first page), converted by
// LibreOffice headless. Empty on failure.
inline std::filesystem::path libreoffice_pdf(const std::filesystem::path& dir,
                                             const std::string& name,
                                             const std::vector<std::string>& pages) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  kovrin::testing::write_file(dir / "fig.png", tiny_png());
  std::string html = "<html><head><meta charset=\"utf-8\"></head><body>";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // One paragraph per page, its lines broken by <br>, so that long pages stay one page.
    html += i > 0 ? "<p style=\"page-break-before: always\">" : "<p>";
    for (const char c : pages[i]) {
      if (c == '\n') {
        html += "<br>";
      } else {
        html += c;
      }
    }
    html += "</p>";
    if (i == 0) html += "<p><img src=\"fig.png\" width=\"40\" height=\"40\"></p>";
  }
  html += "</body></html>";
  kovrin::testing::write_file(dir / (name + ".html"), html);
  shell("soffice -env:UserInstallation=file://" + (dir / "lo-profile").string() +
        " --headless --convert-to pdf:writer_pdf_Export --outdir " + quoted(dir) + " " +
        quoted(dir / (name + ".html")) + " >/dev/null 2>&1");
  const fs::path pdf = dir / (name + ".pdf");
  if (!fs::exists(pdf)) return {};
  return pdf;
}

// The MinerU result archive of the same pages: full.md, a flat content list with one text block
// per page (and the picture's block on page 0), the picture.
inline std::string mineru_archive(const std::filesystem::path& dir,
                                  const std::vector<std::string>& pages) {
  json::Array blocks;
  std::string markdown;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    json::Value b;
    b.set("type", "text");
    b.set("page_idx", static_cast<std::uint64_t>(i));
    b.set("text", pages[i]);
    blocks.push_back(std::move(b));
    if (i == 0) {
      json::Value img;
      img.set("type", "image");
      img.set("page_idx", std::uint64_t{0});
      img.set("img_path", "images/fig.png");
      blocks.push_back(std::move(img));
    }
    markdown += pages[i] + "\n\n";
  }
  kovrin::testing::write_file(dir / "content_list.json",
                              json::to_text(json::Value(std::move(blocks))).value());
  kovrin::testing::write_file(dir / "full.md", markdown);
  kovrin::testing::write_file(dir / "fig.png", tiny_png());
  const std::filesystem::path zip = dir / "result.zip";
  shell(
      "python3 -c 'import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
      "z.write(sys.argv[2]+\"/full.md\",\"full.md\")\n"
      "z.write(sys.argv[2]+\"/content_list.json\",\"auto/content_list.json\")\n"
      "z.write(sys.argv[2]+\"/fig.png\",\"images/fig.png\")\n"
      "z.close()' " +
      quoted(zip) + " " + quoted(dir));
  return read_file_bytes(zip).value_or("");
}

// `n` short pages, one numbered choice question each, under one exercise heading, and a last
// page with the printed answer section: "参考答案" and the letters of `answers` in order.
inline std::vector<std::string> exercise_pages(int n, const std::string& answers) {
  std::vector<std::string> pages;
  for (int i = 1; i <= n; ++i) {
    std::string page = i == 1 ? "习题1\n一、选择题\n" : "";
    page += std::to_string(i) + ". 第" + std::to_string(i) + "页的题目：下列关于数列第" +
            std::to_string(i * 7) + "项的说法正确的是哪一项";
    pages.push_back(page);
  }
  std::string key = "参考答案\n一、选择题\n";
  for (int i = 1; i <= n; ++i)
    key += std::to_string(i) + ". " +
           answers.substr(static_cast<std::size_t>(i - 1) % answers.size(), 1) + "\n";
  pages.push_back(key);
  return pages;
}

// The chat fake's answers: split requests echo the window's numbered lines as choice questions
// (up to the answer section); solving answers "A" after `solve_delay` seconds; embeddings give
// every text the same vector.
inline std::string echo_script(double solve_delay, const std::string& extra_rules = "") {
  return std::string(R"({"rules":[)") + extra_rules +
         R"({"contains":"你是一位学科解题专家","content":"{\"answer\":\"A\",\"reason\":\"r\"}","delay":)" +
         std::to_string(solve_delay) +
         R"(}],"split_echo":{"type":"单选题","confidence":0.95,"stop":"参考答案","choices":[)"
         R"({"label":"A","content":"甲","isCorrect":false},{"label":"B","content":"乙","isCorrect":false},)"
         R"({"label":"C","content":"丙","isCorrect":false},{"label":"D","content":"丁","isCorrect":false}]},)"
         R"("embeddings":{"default":[1.0,0.0]},"replies":[{"content":"[]"}]})";
}

// A library (subject 数学) whose OCR provider "本机" is the MinerU fake and whose AI is deep_seek
// on the chat fake, consent on, an embedding model set.
class OcrRunAgainstFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_consent(true);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    root_ = dir_.path() / "lib";
    std::filesystem::create_directories(root_ / ".index");
    write_library_descriptor(root_, "数学");
    kovrin::testing::write_file(
        root_ / ".index" / "ai-settings.json",
        R"({"default_provider":{"kind":"deep_seek"},"ollama_endpoint":"","lmstudio_endpoint":"",)"
        R"("milm_endpoint":"","selected_model":null,"embedding_model":"emb-1"})");
    input_.lib_path = root_.string();
    input_.ocr_provider = {OcrProviderKind::Custom, "本机"};
    input_.ocr_api_key = "tok";
    input_.ai_provider = Provider{ProviderKind::deep_seek};
    input_.ai_model = "deepseek-chat";
    input_.ai_api_key = "sk-test";
    ASSERT_TRUE(save_ocr_custom_providers(root_, {{.name = "本机",
                                                   .ident = ocr_provider_ident(input_.ocr_provider),
                                                   .base_url = mineru_.url(""),
                                                   .api_format = OcrApiFormat::MineruCompatible}}));
    seams_.recognition.credentials = &store_;
    seams_.recognition.recognize.poll_pause = std::chrono::milliseconds(5);
    seams_.recognition.recognize.poll_limit = std::chrono::milliseconds(10000);
    seams_.recognition.recognize.agent.limit = std::chrono::milliseconds(10000);
  }
  void TearDown() override {
    set_cloud_base_address_for_test(ProviderKind::deep_seek, std::nullopt);
  }

  // The document of these pages: its PDF as the input's file and its archive on the fake.
  void document(const std::string& name, const std::vector<std::string>& pages) {
    const auto pdf = libreoffice_pdf(dir_.path() / ("doc-" + name), name, pages);
    ASSERT_FALSE(pdf.empty()) << "LibreOffice did not write " << name;
    ASSERT_EQ(shell("qpdf --show-npages " + quoted(pdf)), std::to_string(pages.size()) + "\n");
    input_.file_path = pdf.string();
    mineru_.set_archive(mineru_archive(dir_.path() / ("doc-" + name), pages));
  }
  void chat(const std::string& script) {
    chat_.emplace(FakeOpenAiServer::RawScript{}, script);
    ASSERT_TRUE(chat_->up());
    set_cloud_base_address_for_test(ProviderKind::deep_seek, chat_->url());
  }
  std::expected<OcrImportSummary, AppError> run() {
    return run_ocr_pipeline(
        input_, search_, gate_.lock, [this](std::string_view s) { stages_.emplace_back(s); },
        seams_);
  }
  // The bodies' user texts of the chat fake's requests whose text holds `needle`.
  std::vector<json::Value> requests_with(std::string_view needle) const {
    std::vector<json::Value> out;
    for (const auto& r : chat_->records()) {
      const std::string body = json::to_text(*r.find("body")).value_or("");
      if (body.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::optional<Connection> jobs() {
    auto db = open_ocr_jobs_db(root_);
    if (!db) return std::nullopt;
    return std::move(*db);
  }

  kovrin::testing::TempDir dir_;
  std::filesystem::path root_;
  FakeMineru mineru_{""};
  std::optional<FakeOpenAiServer> chat_;
  kovrin::testing::FakeCredentialStore store_;
  OcrPipelineInput input_;
  OcrRunSeams seams_;
  SearchState search_;
  ImportGate gate_;
  std::vector<std::string> stages_;
};

}  // namespace kovrin::app::testing

// The OCR job runner's own cost, for the on-demand benchmark (bench/ocr_runner_bench.sh): one
// document of PAGES pages whose page cache is already written (so nothing is recognised) goes
// through the runner against an instant chat fake on 127.0.0.1, or ("direct") the same page
// groups go straight through the AI split, the candidate building and the staging, without the
// job database, the locks and the leases. Prints one line: mode, groups, total ms, ms per group.
//
//   build/bin/kovrin_ocr_runner_bench runner 100 /tmp/work
//   build/bin/kovrin_ocr_runner_bench direct 100 /tmp/work
#include "app/ocr_pipeline/ocr_runner.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ai/consent_dir.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/commands/import_gate.hpp"
#include "app/import_extract/ai_split.hpp"
#include "app/import_extract/candidate_builder.hpp"
#include "app/import_extract/structuring_run.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/ocr_jobs/ocr_page_cache.hpp"
#include "app/ocr_jobs/page_group.hpp"
#include "app/ocr_pipeline/page_groups.hpp"
#include "app/ocr_recognize/source_cache.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "src/dedup.hpp"
#include "src/ids.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovrin::app;
using Clock = std::chrono::steady_clock;

// Missing parent folders are created first, so a caller can name a path in a tree that does not
// exist yet. "wb" replaces an earlier file and writes the bytes unchanged.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Answers every chat request at once: the split window's numbered lines as questions.
class InstantChat {
 public:
  // The handler is registered and the port bound before the thread starts, so url() is right as
  // soon as the constructor returns. The wait at the end keeps the first request from arriving
  // before the server accepts.
  InstantChat() {
    // The pattern matches any path, so the fake does not depend on the path the provider's client
    // appends to the base address.
    server_.Post(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      // An empty list stays the answer when the request cannot be parsed or holds no start marker.
      std::string content = "[]";
      auto body = kovrin::json::parse(req.body);
      std::string asked;
      if (body && body->find("messages") && body->find("messages")->is_array()) {
        for (const auto& m : body->find("messages")->as_array())
          if (m.find("content") && m.find("content")->is_string())
            asked += m.find("content")->as_string() + "\n";
      }
      // Only text after the first marker is searched, so numbered lines in the instructions before
      // it do not become questions.
      const std::string start = "<<<待处理内容开始>>>";
      if (auto at = asked.find(start); at != std::string::npos) {
        kovrin::json::Array questions;
        // Compiled once, on the first request that gets here. Initialising a local static is
        // thread-safe, which matters because httplib runs handlers on pool threads.
        static const std::regex line(R"(^\s*\d{1,3}[.．]\s*(\S.*)$)");
        std::size_t pos = at + start.size();
        while (pos < asked.size()) {
          std::size_t end = asked.find('\n', pos);
          // A last line without a newline ends at the end of the text; pos then becomes size + 1
          // and the loop stops.
          if (end == std::string::npos) end = asked.size();
          std::smatch m;
          // The line needs a named string, because the match keeps iterators into it and m[1] is
          // read afterwards.
          const std::string l = asked.substr(pos, end - pos);
          if (std::regex_match(l, m, line)) {
            kovrin::json::Value q;
            q.set("type", "解答题");
            q.set("question", m[1].str());
            q.set("confidence", 0.9);
            questions.push_back(std::move(q));
          }
          pos = end + 1;
        }
        // The questions travel as JSON text inside a JSON string, so they are serialised here and
        // escaped again when the whole reply is written.
        content = kovrin::json::to_text(kovrin::json::Value(std::move(questions))).value();
      }
      // The reply has the chat completion form, choices[0].message.content; finish_reason "stop"
      // marks an answer that was not cut short.
      kovrin::json::Value message;
      message.set("role", "assistant");
      message.set("content", content);
      kovrin::json::Value choice;
      choice.set("message", std::move(message));
      choice.set("finish_reason", "stop");
      kovrin::json::Value reply;
      reply.set("choices", kovrin::json::Array{std::move(choice)});
      res.set_content(kovrin::json::to_text(reply).value(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so it must come before the join. Destroying a thread
  // that is still joinable would end the program.
  ~InstantChat() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Takes a zero-based page and numbers its five questions on from the page before: page 0 holds 1
// to 5, page 1 holds 6 to 10. Page 2, q 3 gives n = 13 and the line "13. 第3页第3题…（169）". The
// numbers make each question's text different, so none repeats another by accident.
std::string page_text(std::uint64_t page) {
  std::string s;
  for (int q = 1; q <= 5; ++q) {
    const std::uint64_t n = page * 5 + q;
    s += std::to_string(n) + ". 第" + std::to_string(page + 1) + "页第" + std::to_string(q) +
         "题：已知函数在区间上单调递增，求参数的取值范围并说明理由（" + std::to_string(n * 13) +
         "）\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s runner|direct PAGES WORK\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::uint64_t pages = std::stoull(argv[2]);
  const fs::path work = argv[3];
  const fs::path root = work / ("lib-" + mode);
  // Starting from an empty library keeps jobs, cached pages and candidates of an earlier run from
  // changing the measurement.
  fs::remove_all(root);
  write(root / ".kovrinlib",
        R"({"schema":"0.2","id":"lib_b","name":"基准","subject":"数学","stage":"高中",)"
        R"("createdAt":"2025-01-01T00:00:00Z","uuid":"u-b","legacyId":null})");
  write(work / "consent" / "ai-consent.json", R"({"consented": true})");
  set_ai_consent_dir(work / "consent");
  InstantChat chat;
  // Sends the provider's requests to the fake, so this must precede the first split in either
  // mode. The fake does not look at the key.
  set_cloud_base_address_for_test(ProviderKind::deep_seek, chat.url());
  const fs::path pdf = work / "doc.pdf";
  // WORK must already hold doc.pdf; value() throws when it cannot be read.
  const std::string bytes = kovrin::read_file_bytes(pdf).value();
  const std::string hash = blake3_hex(bytes);

  OcrDocumentResult result{.provider_name = "mineru_saas", .source_page_count = pages};
  std::vector<CachedPage> cached;
  // Both modes get the same page texts, result for the runner's cache and cached for the direct
  // plan. Page indices count from 0 and page numbers from 1, so two pages give indices 0, 1 and
  // numbers 1, 2.
  for (std::uint64_t i = 0; i < pages; ++i) {
    result.content_page_indices.push_back(i);
    result.pages.push_back({page_text(i), i + 1});
    cached.push_back({i + 1, page_text(i)});
  }
  OcrPipelineInput input{.file_path = pdf.string(),
                         .lib_path = root.string(),
                         .ocr_provider = {OcrProviderKind::MineruSaas, ""},
                         .ocr_api_key = "tok",
                         .ai_provider = Provider{ProviderKind::deep_seek},
                         .ai_model = "deepseek-chat",
                         .ai_api_key = "sk-bench",
                         .max_ai_windows = 400};

  std::size_t groups = 0;
  const auto t0 = Clock::now();
  if (mode == "runner") {
    // The warm page cache: the job and its cache exist before the run.
    auto db = open_ocr_jobs_db(root);
    auto snap = root / ".pending-import" / ".snapshots" / hash / "doc.pdf";
    write(snap, bytes);
    auto job = create_or_resume_ocr_job(*db,
                                        {.document_hash = hash,
                                         .snapshot_ref = snap.string(),
                                         .provider_ident = "mineru_saas",
                                         .total_pages = static_cast<std::uint32_t>(pages)},
                                        400);
    // The cache is stored under the job's id, so the job has to be created first. The clock starts
    // only after both, which leaves the preparation out of the time.
    if (!job || !write_ocr_page_cache(root, job->job_id, hash, "mineru_saas", result)) return 1;
    const auto start = Clock::now();
    SearchState search;
    ImportGate gate;
    auto summary = run_ocr_pipeline(input, search, gate.lock, [&](std::string_view stage) {
      // Groups are counted by the runner's "cleaning" reports, so per_group_ms holds only while
      // that stage is reported once per group.
      if (stage == "cleaning") ++groups;
    });
    if (!summary) {
      std::fprintf(stderr, "%s\n", fmt_app_error(summary.error()).c_str());
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("runner groups=%zu candidates=%zu total_ms=%.1f per_group_ms=%.2f\n", groups,
                summary->candidates.size(), ms, ms / static_cast<double>(groups));
    return 0;
  }

  // Direct: the same groups through the AI split, the candidate builder and the staging.
  std::vector<OcrPageRow> rows;
  for (std::uint32_t i = 0; i < pages; ++i) {
    OcrPageRow row;
    row.job_id = "j";
    row.page_index = i;
    rows.push_back(std::move(row));
  }
  // Planning happens before the clock starts, so the direct time covers splitting, building and
  // staging alone.
  auto plan = plan_page_groups(cached, rows, 1000, {Provider{ProviderKind::deep_seek}, "m"});
  if (!plan) return 1;
  const auto start = Clock::now();
  std::size_t candidates = 0;
  const OcrRunContext ctx{.library_root = root, .cache_images = {}, .import_gate = nullptr};
  const CandidateStagingStore store = candidate_staging_store(root);
  std::set<std::string> previous_keys;  // the runner drops the context's questions alike
  for (const OcrPageGroup& group : plan->groups) {
    ++groups;
    auto items = structure_text_with_ai(
        group.text, input.ai_provider, input.ai_model, false, 40, {},
        ai_window_splitter(root, input.ai_provider, input.ai_model, input.ai_api_key));
    if (!items) return 1;
    // "j" and "t" are made-up job and claim values, as this mode opens no job database.
    OcrPageGroupWork work{.claim = {"j", group.pages, "t"}, .text = group.text, .candidates = {}};
    std::uint32_t q = 0;
    for (auto& item : *items) {
      auto [candidate, media] =
          build_candidate_from_split(item.split, "ocr", input.file_path, "数学", false, {}, {});
      // q restarts with each group, and the group's first page keeps the ids apart. Ids are given
      // before repeats are dropped, so a drop leaves a gap and does not renumber the rest.
      candidate.item_id = ocr_candidate_item_id("j", group.pages.front(), q++);
      work.candidates.push_back({std::move(candidate),
                                 {},
                                 item.reply_json,
                                 kovrin::normalize_dedup_text(item.split.question),
                                 0});
    }
    if (group.context_attached) drop_seen_seam_candidates(work.candidates, previous_keys);
    // Only the group just before is remembered. If group 1 yields A, B and group 2, with context
    // attached, yields B, C, then B is dropped and only C is kept for group 3.
    previous_keys.clear();
    for (const auto& c : work.candidates) previous_keys.insert(c.seam_key);
    if (!stage_ocr_page_group(ctx, work, store)) return 1;
    candidates += work.candidates.size();
  }
  (void)t0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The fields match the runner's line, so the two per_group_ms values can be compared directly.
  std::printf("direct groups=%zu candidates=%zu total_ms=%.1f per_group_ms=%.2f\n", groups,
              candidates, ms, ms / static_cast<double>(groups));
  return 0;
}

// Every command of the program's tables refuses only with the codes its row declares. The
// interface's types and its list of each command's codes are generated from the rows, so a
// code a row leaves out is one the interface never learns of; with the reply check on it turns
// into "错误码 … 不在其声明的错误码中". Here each command runs its failure roads through the
// real dispatcher with the check on: every argument at values of its type that the command
// refuses or that take it down another road (a missing, plain or unreadable path, an unknown
// id, an empty text, the id of something that exists, a word it accepts), one argument at a
// time, on a small library holding what the commands work on (questions, one that no renderer
// takes, staged candidates from text and from OCR, handouts, an exam, a template, services of
// its own on loopback that fail or answer), then the account and cloud rows once more signed in,
// so that they reach their services. A LaTeX compile fails at once (the TeX engine on PATH is a
// script that exits 1), so no road waits for a real render.
//
// The run happens in a child of the test inside a network namespace of its own (loopback only),
// with a private home, keyring and configuration folder, so that no command reaches anything
// outside the test's folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ai/consent_dir.hpp"
#include "app/all_command_tables/all_command_tables.hpp"
#include "app/app_config/config_dir.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "app/command_table_cloud/command_table_cloud.hpp"
#include "app/command_table_imports/command_table_imports.hpp"
#include "app/command_table_library/command_states.hpp"
#include "app/dispatch/blocking_pool.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply_check.hpp"
#include "app/dispatch/testing/recording_responder.hpp"
#include "app/import/candidate_records.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/import_web/web_handoff.hpp"
#include "app/local_server/server_states.hpp"
#include "app/logging/logging.hpp"
#include "app/login/login_flow.hpp"
#include "app/login/oauth_config.hpp"
#include "app/login/session_store.hpp"
#include "app/login_session/login_state.hpp"
#include "app/ocr_jobs/ocr_job_store.hpp"
#include "app/plugin_commands/builtin_plugins.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/rerun.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RecordingResponder;

std::string text_of(const json::Value& v) { return json::to_text(v).value_or("?"); }

// The web import's hidden views belong to the window, the system browser to the desktop; here
// neither opens, as on a machine without a display.
class NoExtractionViews final : public WebExtractionHost {
 public:
  std::string_view extraction_script() const override { return ""; }
  std::uint64_t listen_results(ResultListener) override { return 0; }
  void unlisten_results(std::uint64_t) override {}
  std::expected<void, std::string> open_view(const WebViewRequest&) override {
    return std::unexpected(std::string("没有窗口"));
  }
  void close_view(const std::string&) override {}
};

// An HTTP peer on loopback. Every request of `broken` gets a server error with a body no
// client understands; `answering` serves a Mathpix page of two questions and the login
// service's token grant, and fails the rest as `broken` does.
class Peer {
 public:
  enum class Kind { broken, answering };
  explicit Peer(Kind kind) {
    const auto broken = [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>not this</html>", "text/html");
    };
    if (kind == Kind::answering) {
      server_.Post("/v3/latex", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"text":"1. 重新识别的第一题：求值\n2. 重新识别的第二题：化简\n"})",
                        "application/json");
      });
      server_.Post("/oidc/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"sync-1","token_type":"Bearer","expires_in":3600,)"
                        R"("refresh_token":"refresh-2","scope":"openid"})",
                        "application/json");
      });
    }
    server_.Get(".*", broken);
    server_.Post(".*", broken);
    server_.Put(".*", broken);
    server_.Delete(".*", broken);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The words some arguments accept, by key: the roads past their checks.
const std::map<std::string_view, std::vector<std::string_view>>& accepted_words() {
  static const std::map<std::string_view, std::vector<std::string_view>> words{
      {"action", {"recognize", "resplit", "orders", "help"}},
      {"choice", {"mine", "theirs", "merged"}},
      {"keep", {"mine", "theirs", "canonical", "copy"}},
      {"scope", {"read", "read_write"}},
      {"engine", {"typst", "xelatex"}},
      {"bind", {"127.0.0.1", "0.0.0.0"}},
      {"provider", {"deepseek", "openai"}},
      {"level", {"info", "error"}},
      {"eventType", {"sync_completed"}},
      {"kind", {"single", "all"}},
  };
  return words;
}

// What the arguments are made of.
struct Places {
  fs::path library;              // a library with its questions, open in SearchState
  fs::path empty;                // a library with nothing in it
  fs::path plain;                // a folder that is no library
  fs::path missing;              // nothing there
  fs::path junk;                 // a file of bytes no reader takes
  std::string url;               // the broken peer
  std::vector<std::string> ids;  // the ids of what the library holds
  std::string exam;              // the id of its exam
  std::map<std::string, std::vector<json::Value>> records;  // whole records by type name
  std::vector<CandidateQuestion> staged;                    // staged again before a command
  // The calls that made the library's handouts and layout, made again before a command
  std::vector<std::pair<std::string, json::Object>> remade;
};

// Values of a contract type: the base one (every text the library's path) and the others,
// each refused by some command or taking another road.
class Values {
 public:
  explicit Values(const Places& p) : p_(p) {}

  json::Value base(const json::TypeDesc* t, std::string_view key, int depth = 0) const {
    using json::Kind;
    if (t == nullptr) return json::Value(nullptr);
    switch (t->kind) {
      case Kind::value:
        return json::Object{};
      case Kind::boolean:
        return false;
      case Kind::i8:
      case Kind::i16:
      case Kind::i32:
      case Kind::i64:
      case Kind::u8:
      case Kind::u16:
      case Kind::u32:
      case Kind::u64:
        return 0;
      case Kind::f32:
      case Kind::f64:
        return 0.5;
      case Kind::string:
        return p_.library.string();
      case Kind::optional:
        return base(t->inner, key, depth);
      case Kind::sequence:
        if (depth > kDepth) return json::Array{};
        return json::Array{base(t->inner, key, depth + 1)};
      case Kind::map:
        return json::Object{};
      case Kind::record: {
        json::Value out = json::Object{};
        if (depth > kDepth) return out;
        for (std::size_t i = 0; i < t->field_count; ++i) {
          const json::FieldDesc& f = t->fields[i];
          out.set(f.key, base(f.type, f.key, depth + 1));
        }
        return out;
      }
      case Kind::enumeration:
        if (t->variant_count == 0) return json::Value(nullptr);
        return variant(*t, t->variants[0], nullptr, depth);
    }
    return json::Value(nullptr);
  }

  // `around`: the value whose fields a record's others change, one at a time (the base one
  // when null).
  std::vector<json::Value> others(const json::TypeDesc* t, std::string_view key, int depth = 0,
                                  const json::Value* around = nullptr) const {
    using json::Kind;
    std::vector<json::Value> out;
    if (t == nullptr) return {json::Object{}, json::Array{}, json::Value("x")};
    if (auto it = p_.records.find(std::string(t->name)); it != p_.records.end()) {
      out = it->second;
    }
    switch (t->kind) {
      case Kind::value:
        return {json::Value(nullptr), json::Value("x"), json::Array{}};
      case Kind::boolean:
        return {true};
      case Kind::i8:
      case Kind::i16:
      case Kind::i32:
      case Kind::i64:
        return {1, -1, std::numeric_limits<std::int32_t>::max()};
      case Kind::u8:
        return {1, 255};
      case Kind::u16:
        return {1, 65535};
      case Kind::u32:
      case Kind::u64:
        return {1, std::numeric_limits<std::uint32_t>::max()};
      case Kind::f32:
      case Kind::f64:
        return {0.0, -1.0, 2.0};
      case Kind::string:
        return strings(key);
      case Kind::optional:
        out.push_back(nullptr);
        for (json::Value& v : others(t->inner, key, depth)) out.push_back(std::move(v));
        return out;
      case Kind::sequence:
        out.push_back(json::Array{});
        if (depth > kDepth) return out;
        for (json::Value& v : others(t->inner, key, depth + 1)) {
          out.push_back(json::Array{std::move(v)});
        }
        return out;
      case Kind::map:
        out.push_back(json::Object{{"k", base(t->inner, key, depth + 1)}});
        return out;
      case Kind::record: {
        if (depth > kDepth) return out;
        const json::Value whole = around && around->is_object() ? *around : base(t, key, depth);
        for (std::size_t i = 0; i < t->field_count; ++i) {
          const json::FieldDesc& f = t->fields[i];
          for (json::Value& v : others(f.type, f.key, depth + 1)) {
            json::Value changed = whole;
            changed.set(f.key, std::move(v));
            out.push_back(std::move(changed));
          }
        }
        return out;
      }
      case Kind::enumeration:
        for (std::size_t i = 0; i < t->variant_count; ++i) {
          const json::VariantDesc& var = t->variants[i];
          if (i > 0) out.push_back(variant(*t, var, nullptr, depth));
          if (var.content == nullptr || t->names_only || depth > kDepth) continue;
          for (json::Value& c : others(var.content, key, depth + 1)) {
            out.push_back(variant(*t, var, &c, depth));
          }
        }
        return out;
    }
    return out;
  }

 private:
  static constexpr int kDepth = 3;

  // Whether an argument or field named `key` names something the library may hold (an id, a
  // custom service's name); only those take the library's ids.
  static bool names_something(std::string_view key) {
    std::string k(key);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k.ends_with("id") || k.ends_with("ids") || k == "ident" || k == "name" ||
           k == "custom" || k == "qid" || k == "keep" || k == "choice";
  }

  std::vector<json::Value> strings(std::string_view key) const {
    std::vector<json::Value> out{
        json::Value(""),
        json::Value(p_.missing.string()),
        json::Value(p_.empty.string()),
        json::Value(p_.plain.string()),
        json::Value(p_.junk.string()),
        json::Value("no-such-id"),
        json::Value("../escape"),
        json::Value(p_.url),
    };
    if (names_something(key)) {
      for (const std::string& id : p_.ids) out.push_back(json::Value(id));
    }
    if (auto it = accepted_words().find(key); it != accepted_words().end()) {
      for (std::string_view w : it->second) out.push_back(json::Value(w));
    }
    return out;
  }

  // Variant `var` of `t` with `content` (or its base content) in the enumeration's JSON form.
  json::Value variant(const json::TypeDesc& t, const json::VariantDesc& var,
                      const json::Value* content, int depth) const {
    const std::string name(var.name);
    const bool tagged =
        t.style == json::EnumStyle::adjacent || t.style == json::EnumStyle::internal;
    if (var.content == nullptr || t.names_only) {
      if (tagged) return json::Object{{std::string(t.tag), name}};
      if (t.style == json::EnumStyle::untagged) return json::Value(nullptr);
      return json::Value(name);
    }
    json::Value inner = content ? *content : base(var.content, var.name, depth + 1);
    switch (t.style) {
      case json::EnumStyle::external:
        return json::Object{{name, std::move(inner)}};
      case json::EnumStyle::adjacent:
        return json::Object{{std::string(t.tag), name}, {std::string(t.content), std::move(inner)}};
      case json::EnumStyle::internal:
        if (!inner.is_object()) return json::Object{{std::string(t.tag), name}};
        inner.set(t.tag, name);
        return inner;
      case json::EnumStyle::untagged:
        return inner;
    }
    return inner;
  }

  const Places& p_;
};

// How one call ended.
struct Outcome {
  enum Kind { answered, refused_arguments, drift, no_answer } kind;
  std::string text;             // the refusal, when it is one
  json::Value value = nullptr;  // the answer, when it is one
};

// The five tables in one dispatcher on the states the desktop program manages.
class Commands {
 public:
  explicit Commands(const fs::path& config) {
    states_->manage(std::make_shared<McpHttpServerState>());
    states_->manage(std::make_shared<HttpApiServerState>());
    states_->manage(std::make_shared<LoginState>());
    states_->manage(std::shared_ptr<WebExtractionHost>(std::make_shared<NoExtractionViews>()));
    states_->manage(std::make_shared<LoginOpener>(
        LoginOpener{[](const std::string&) -> std::expected<void, std::string> {
          return std::unexpected(std::string("没有浏览器"));
        }}));
    auto resources = std::make_shared<ProgramResources>();
    resources->dir = fs::path(KOVRIN_SOURCE_DIR) / "resources";
    states_->manage(resources);
    register_command_states_imports(*states_);
    set_app_config_dir(config);
    set_ai_consent_dir(config);
    CommandStateInputs inputs;
    inputs.config_dir = config;
    inputs.exam_zh_dir = fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh";
    inputs.logging = std::make_shared<logging::LoggingState>();
    inputs.logging->log_dir = config / "logs";
    inputs.logging->recent = std::make_shared<logging::LogRing>();
    EXPECT_TRUE(register_command_states(*states_, std::move(inputs)));
    auto d = Dispatcher::create(every_command_table(), states_, runtime_);
    EXPECT_TRUE(d) << d.error();
    dispatcher_ = std::move(*d);
  }
  ~Commands() { runtime_.shutdown(); }

  std::span<const CommandEntry> rows() const { return dispatcher_->entries(); }
  const CommandEntry& row(std::string_view name) const {
    const CommandEntry* e = dispatcher_->find(name);
    EXPECT_NE(e, nullptr) << name;
    return e ? *e : rows().front();
  }

  Outcome call(const CommandEntry& row, json::Value args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher_->invoke_handler({std::string(row.name), std::move(args), r}));
    if (!r->wait(60s)) return {Outcome::no_answer, "60 秒内没有回答"};
    const auto error = r->error();
    if (!error) return {Outcome::answered, {}, r->value().value_or(nullptr)};
    if (error->is_string()) {
      const std::string& text = error->as_string();
      if (text.starts_with("invalid args `") || text.starts_with("state not managed")) {
        return {Outcome::refused_arguments, text};
      }
      if (text.starts_with(fmt::format("命令 {} 的", row.name))) return {Outcome::drift, text};
    }
    return {Outcome::answered, text_of(*error)};
  }
  Outcome call(std::string_view name, json::Value args) { return call(row(name), std::move(args)); }

  // The call's answer, which must be a value.
  json::Value value(std::string_view name, json::Value args) {
    const std::string shown = text_of(args);
    Outcome o = call(name, std::move(args));
    EXPECT_TRUE(o.kind == Outcome::answered && o.text.empty())
        << name << " " << shown << ": " << o.text;
    return o.value;
  }

 private:
  std::shared_ptr<ManagedStates> states_ = std::make_shared<ManagedStates>();
  BlockingPool blocking_;
  AsyncRuntime runtime_{4, blocking_};
  std::unique_ptr<Dispatcher> dispatcher_;
};

std::string question_source(std::string_view id, std::string_view body) {
  return fmt::format(
      "%%KOVRIN-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, body);
}

// A picture of one pixel.
constexpr std::string_view kPng{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69};

// An OCR candidate, from page 0 of `job_id` when that is given.
CandidateQuestion ocr_candidate(const std::string& id, const std::optional<std::string>& job_id) {
  CandidateQuestion c;
  c.item_id = id;
  c.tex = "1. " + id + " 的题目：下列说法正确的是\n";
  c.confidence = 0.9;
  c.source_type = "ocr";
  c.source_ref = "scan.png";
  c.status = "pending";
  c.created_at = "2025-03-01T08:05:09Z";
  if (job_id) {
    c.ocr = OcrCandidateMeta{.job_id = *job_id,
                             .page_index = 0,
                             .question_index = 0,
                             .import_key = *job_id + ":0:0",
                             .tried_providers = {OcrProvider{OcrProviderKind::MineruSaas, ""}}};
  }
  return c;
}

// What the commands before may have used up or changed, back as it was made.
void restore(Commands& commands, const Places& places) {
  for (const CandidateQuestion& c : places.staged) {
    auto saved = save_candidate(places.library, c);
    ASSERT_TRUE(saved) << fmt_app_error(saved.error());
  }
  for (const auto& [row, args] : places.remade) commands.value(row, args);
}

// The library and everything in it the commands work on, made through the rows where a row
// makes it. Adds the ids and whole records to `places`.
void fill_library(Commands& commands, Places& places, const fs::path& tmp, const Peer& answering) {
  const fs::path libraries = tmp / "libraries";
  fs::create_directories(libraries);
  for (fs::path* made_here : {&places.library, &places.empty}) {
    const json::Value made = commands.value(
        "create_library", json::Object{{"location", libraries.string()},
                                       {"name", made_here == &places.library ? "题库" : "空题库"},
                                       {"subject", "数学"},
                                       {"stage", "高中"},
                                       {"force", false}});
    ASSERT_TRUE(made.find("path") && made.find("path")->is_string()) << text_of(made);
    *made_here = made.find("path")->as_string();
  }
  const fs::path& lib = places.library;

  // A question every renderer takes, and one whose macro none knows, as a cloud drive leaves
  // them; the scan loads the library in its own thread, the reads answer once it is loaded.
  const std::pair<std::string, std::string> questions[] = {
      {"q-a", "函数 $f(x)=x^2$ 的最小值"}, {"q-bad", "\\kovrinnosuchmacro{1} 求值"}};
  for (const auto& [id, body] : questions) {
    kovrin::testing::write_file(lib / "items" / (id + ".q") / "source.kvq",
                                question_source(id, body));
    places.ids.push_back(id);
  }
  commands.value("scan_library", json::Object{{"path", lib.string()}});
  const auto loaded_by = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const Outcome got = commands.call("get_questions", json::Object{{"ids", json::Array{"q-a"}}});
    if (got.text.empty() && got.value.is_array() && got.value.as_array().size() == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), loaded_by) << "the library never loaded";
    std::this_thread::sleep_for(10ms);
  }

  // Staged candidates: one of a text, one of a question file, one of an OCR job whose page is a
  // picture, one of a job the job database lost, one marked as OCR without its record.
  for (const auto& [file, content] :
       {std::pair<std::string, std::string>{"题.txt", "1. 第一题：求值\n2. 第二题：化简\n"},
        std::pair<std::string, std::string>{"q-new.kvq",
                                            question_source("q-new", "化简 $2x+x$")}}) {
    const json::Value staged = commands.value(
        "import_stage_text",
        json::Object{{"libPath", lib.string()}, {"fileName", file}, {"content", content}});
    ASSERT_TRUE(staged.is_array()) << text_of(staged);
    for (const json::Value& c : staged.as_array()) {
      auto read = deserialize_candidate_question(text_of(c));
      ASSERT_TRUE(read) << read.error().text();
      places.ids.push_back(read->item_id);
      places.staged.push_back(std::move(*read));
    }
  }
  const fs::path scan = tmp / "scan.png";
  kovrin::testing::write_file(scan, std::string(kPng));
  {
    auto db = open_ocr_jobs_db(lib);
    ASSERT_TRUE(db) << db.error();
    auto job = create_or_resume_ocr_job(*db,
                                        {.document_hash = "h-1",
                                         .snapshot_ref = scan.string(),
                                         .provider_ident = "mineru_saas",
                                         .total_pages = 1},
                                        10);
    ASSERT_TRUE(job) << job.error();
    places.staged.push_back(ocr_candidate("ocr-1", job->job_id));
  }
  places.staged.push_back(ocr_candidate("ocr-lost", "job-nobody-made"));
  places.staged.push_back(ocr_candidate("ocr-bare", std::nullopt));
  for (const char* id : {"ocr-1", "ocr-lost", "ocr-bare"}) places.ids.push_back(id);

  // OCR services of the library's own: one answers, one fails; an AI service that fails.
  const auto ocr_service = [&](const std::string& name, const std::string& url,
                               const std::string& format) {
    commands.value("ocr_custom_upsert",
                   json::Object{{"libPath", lib.string()},
                                {"config", json::Object{{"name", name},
                                                        {"ident", ""},
                                                        {"base_url", url},
                                                        {"api_format", format}}}});
    commands.value("ocr_key_set",
                   json::Object{{"provider", json::Object{{"kind", "custom"}, {"name", name}}},
                                {"key", "app-1:key-1"}});
    places.ids.push_back(name);
  };
  ocr_service("假 Mathpix", answering.url(), "mathpix");
  ocr_service("本地 MinerU", places.url, "mineru_compatible");
  commands.value("ai_custom_upsert",
                 json::Object{{"libPath", lib.string()},
                              {"config", json::Object{{"name", "坏服务"},
                                                      {"ident", ""},
                                                      {"base_url", places.url},
                                                      {"model", "m-1"},
                                                      {"api_format", "openai_compatible"}}}});
  places.ids.push_back("坏服务");

  // Handouts of either question, an exam, a layout.
  const auto handout = [](const std::string& id, const std::string& qid) {
    return json::parse(
               fmt::format(R"({{"documentKind":"handout","documentId":"{}","title":"函数",)"
                           R"("subject":"数学","answerDisplay":"appendix","showSource":true,)"
                           R"("showDifficulty":false,"blocks":[{{"kind":"cover"}},)"
                           R"({{"kind":"heading","text":"一、函数","level":1}},)"
                           R"({{"kind":"example","qid":"{}"}}]}})",
                           id, qid))
        .value();
  };
  for (const auto& [id, qid] : {std::pair{"h-1", "q-a"}, std::pair{"h-bad", "q-bad"}}) {
    places.remade.push_back(
        {"compose_handout", {{"libraryRoot", lib.string()}, {"plan", handout(id, qid)}}});
    places.ids.push_back(id);
    places.records["HandoutPlanWire"].push_back(handout(id, qid));
  }
  const json::Value plan =
      json::parse(
          R"({"examId":"exam-1","name":"期中","subject":"数学","totalScore":10,)"
          R"("variant":"student","groups":[{"title":"一","items":[["q-a",5],["q-bad",5]]}]})")
          .value();
  // The record takes an id made from the name and the time, whatever the plan asks for, and
  // nothing removes it.
  const json::Value exam =
      commands.value("compose_exam", json::Object{{"libraryRoot", lib.string()}, {"plan", plan}});
  ASSERT_TRUE(exam.find("examId") && exam.find("examId")->is_string()) << text_of(exam);
  places.exam = exam.find("examId")->as_string();
  places.ids.push_back(places.exam);
  places.records["ExamPlanWire"].push_back(plan);
  places.remade.push_back({"save_exam_template",
                           {{"libraryRoot", lib.string()},
                            {"id", "my-layout"},
                            {"wire", json::Object{{"name", "我的版式"}, {"paper", "a3"}}},
                            {"createOnly", false}}});
  places.ids.push_back("my-layout");
}

// The arguments of `row` at their base values with `road` put in, then each value of one
// argument at a time.
std::vector<json::Value> calls_of(const CommandEntry& row, const Values& values,
                                  const json::Object& road) {
  json::Value base = json::Object{};
  std::vector<const ParamInfo*> args;
  for (const ParamInfo& p : row.params) {
    if (p.kind != ParamKind::json_arg) continue;
    args.push_back(&p);
    base.set(p.key, values.base(p.type, p.key));
  }
  for (const json::Member& m : road) base.set(m.key, m.value);
  std::vector<json::Value> calls{base};
  for (const ParamInfo* p : args) {
    std::vector<json::Value> others = values.others(p->type, p->key, 0, base.find(p->key));
    if (p->optional) others.push_back(nullptr);
    for (json::Value& v : others) {
      json::Value changed = base;
      changed.set(p->key, std::move(v));
      calls.push_back(std::move(changed));
    }
  }
  return calls;
}

// The commands whose deeper roads need several arguments right at once: the call that goes
// furthest, around which each argument takes its values in turn.
std::map<std::string, std::vector<json::Object>> roads(const Places& p, const fs::path& tmp) {
  const json::Value broken_ai = json::Object{{"kind", "custom"}, {"name", "坏服务"}};
  const json::Value mathpix = json::Object{{"kind", "custom"}, {"name", "假 Mathpix"}};
  const std::string lib = p.library.string();
  const std::string scan = (tmp / "scan.png").string();
  const json::Object ai{{"aiProvider", broken_ai}, {"aiModel", "m-1"}};
  const auto with_ai = [&](json::Object o) {
    for (const json::Member& m : ai) o.push_back(m);
    return o;
  };
  const json::Object ocr_input{{"filePath", scan},
                               {"libPath", lib},
                               {"ocrProvider", mathpix},
                               {"aiProvider", broken_ai},
                               {"aiModel", "m-1"}};
  json::Object batch_input = ocr_input;
  batch_input.front() = {"filePaths", json::Array{scan}};
  std::map<std::string, std::vector<json::Object>> out{
      {"import_ocr_reprocess",
       {with_ai({{"itemId", "ocr-1"}, {"action", "recognize"}, {"ocrProvider", mathpix}}),
        with_ai({{"itemId", "ocr-1"}, {"action", "resplit"}})}},
      {"import_resplit", {with_ai({{"itemId", "ocr-1"}})}},
      {"import_check_semantic", {with_ai({{"itemId", "ocr-1"}})}},
      {"import_structure", {with_ai({{"content", "1. 第一题：求值\n2. 第二题：化简\n"}})}},
      {"import_stage_files", {with_ai({{"paths", json::Array{scan}}})}},
      {"ocr_import", {{{"input", ocr_input}}}},
      {"ocr_import_batch", {{{"input", batch_input}}}},
      {"render_exam_pdf", {{{"examId", p.exam}, {"opts", json::Object{}}}}},
      {"render_exam_pdf_from_source",
       {{{"examId", p.exam},
         {"sourceTex", "\\documentclass{article}\n\\begin{document}题\\end{document}\n"}}}},
      {"render_rich_block",
       {{{"fragmentTex", "$x^2$"},
         {"templateDir", (fs::path(KOVRIN_SOURCE_DIR) / "resources" / "exam-zh").string()},
         {"cacheDir", (p.library / ".index" / "rich-cache").string()}}}},
      {"ingest_media", {{{"questionId", "q-a"}, {"sourcePath", scan}, {"logicalName", "fig.png"}}}},
      {"resolve_media", {{{"questionId", "q-a"}, {"filename", "fig.png"}}}},
      {"save_exam_template", {p.remade.back().second}},
      {"render_handout_pdf", {{{"libraryRoot", p.empty.string()}, {"documentId", "h-1"}}}},
      {"load_handout", {{{"libraryRoot", p.empty.string()}, {"documentId", "h-1"}}}},
  };
  // The plans the editor sends, around which their fields change.
  for (const char* row : {"compose_exam", "save_exam_draft", "render_exam_preview"}) {
    out[row].push_back({{"plan", p.records.at("ExamPlanWire").front()}, {"sessionId", "s-1"}});
  }
  out["compose_handout"].push_back({{"plan", p.records.at("HandoutPlanWire").front()}});
  return out;
}

// Roads the run must take, as codes the rows answer on them: without them it would pass while
// reaching none of the failures of outside services and tools it is here for.
const std::map<std::string_view, std::vector<std::string_view>>& required_roads() {
  static const std::map<std::string_view, std::vector<std::string_view>> roads{
      {"render_handout_pdf", {"E-CMD-RENDER", "E-CMD-PARSE", "E-CMD-IO"}},
      {"render_exam_pdf", {"E-CMD-RENDER"}},
      {"import_ocr_reprocess",
       {"E-CMD-OCR-FAILED", "E-CMD-OCR-PROVIDER", "E-CMD-OCR-AI_SPLIT", "E-CMD-IMPORT-AI_SPLIT"}},
      {"ocr_import", {"E-CMD-OCR-PROVIDER", "E-CMD-OCR-AI_SPLIT"}},
      {"import_structure", {"E-CMD-IMPORT-AI_SPLIT"}},
      {"ai_ping_key", {"E-EXT-AI-500"}},
      {"cloud_sync_pull", {"E-EXT-SYNC-HTTP"}},
      {"contribution_list", {"E-CONTRIB-INTERNAL"}},
      {"wechat_bind_status", {"E-WECHAT-INTERNAL"}},
  };
  return roads;
}

// The code of an answer: the application error's, or the one a refusal of the check names.
std::optional<std::string> code_of(const Outcome& o) {
  if (o.kind == Outcome::drift) {
    // "…错误码 CODE 不在其声明的错误码中"
    constexpr std::string_view kBefore = "错误码 ";
    const auto at = o.text.find(kBefore);
    if (at == std::string::npos) return std::nullopt;
    const std::string rest = o.text.substr(at + kBefore.size());
    return rest.substr(0, rest.find(' '));
  }
  auto v = json::parse(o.text);
  if (!v || !v->find("code") || !v->find("code")->is_string()) return std::nullopt;
  return v->find("code")->as_string();
}

void run_every_command() {
  ASSERT_TRUE(reply_checks_enabled()) << "without the reply check the run finds nothing";
  kovrin::testing::TempDir tmp;
  // Relative paths land inside the test's folder.
  const fs::path cwd = tmp.path() / "cwd" / "inner";
  fs::create_directories(cwd);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  const Peer broken(Peer::Kind::broken);
  const Peer answering(Peer::Kind::answering);
  Places places{.library = {},
                .empty = {},
                .plain = tmp.path() / "plain",
                .missing = tmp.path() / "missing" / "deeper",
                .junk = tmp.path() / "junk.bin",
                .url = broken.url("/x"),
                .ids = {},
                .exam = {},
                .records = {},
                .staged = {},
                .remade = {}};
  fs::create_directories(places.plain);
  kovrin::testing::write_file(places.junk, std::string("\x00\xff junk \x89PK\x03\x04", 14));
  fs::create_directories(tmp.path() / "config");
  // The account and sync services fail as the broken peer does; the login service grants.
  ::setenv(std::string(kBackendBaseEnvVar).c_str(), broken.url().c_str(), 1);
  ::setenv(std::string(kLoginTestOverrideVariables[0]).c_str(), answering.url().c_str(), 1);
  Commands commands(tmp.path() / "config");
  fill_library(commands, places, tmp.path(), answering);
  if (::testing::Test::HasFatalFailure()) return;

  const Values values(places);
  const auto deeper = roads(places, tmp.path());
  // (row, refusal) -> (the first arguments that gave it, how many calls did)
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int>> drifts;
  std::map<std::string, std::set<std::string>> codes;  // row -> the codes it answered
  std::map<std::string, std::string> never_ran;        // row -> its last argument refusal
  std::set<std::string> ran;
  std::size_t calls = 0;
  bool changed = true;  // the handouts and the layout are not made yet
  const auto drive = [&](const CommandEntry& row) {
    const std::string name(row.name);
    // A row that answered a value may have used up or changed what the next one needs.
    if (changed) restore(commands, places);
    changed = false;
    std::vector<json::Object> bases{json::Object{}};
    if (auto it = deeper.find(name); it != deeper.end()) {
      bases.insert(bases.end(), it->second.begin(), it->second.end());
    }
    for (const json::Object& road : bases) {
      for (json::Value& args : calls_of(row, values, road)) {
        const std::string shown = text_of(args);
        const Outcome o = commands.call(row, std::move(args));
        ++calls;
        if (o.kind == Outcome::answered && o.text.empty()) changed = true;
        if (o.kind == Outcome::drift || o.kind == Outcome::no_answer) {
          auto& seen = drifts[{name, o.text}];
          if (seen.second++ == 0) seen.first = shown;
        }
        if (o.kind == Outcome::drift || o.kind == Outcome::answered) {
          ran.insert(name);
        } else {
          never_ran[name] = o.text;
        }
        if (auto code = code_of(o)) codes[name].insert(*code);
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (const CommandEntry& row : commands.rows()) {
    drive(row);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Signed in, the account and cloud rows go on to their services. Before each row a sign-in
  // commits a new session, since the rows before may have ended it.
  LoginSessionStore& session = login_session_store();
  for (const CommandEntry& row : command_table_cloud()) {
    auto signed_in = session.commit_login_session(
        session.current_session_epoch(),
        {.access_token = "access-1", .refresh_token = "refresh-1", .id_token = "a.b.c"});
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_EQ(*signed_in, CommitOutcome::committed);
    drive(commands.row(row.name));
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%zu calls of %zu commands in %lld ms\n", calls, commands.rows().size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));

  for (const auto& [what, example] : drifts) {
    ADD_FAILURE() << what.first << ": " << what.second << "\n  (" << example.second
                  << " calls, the first with " << example.first << ")";
  }
  // A command whose arguments never read took no road at all.
  for (const CommandEntry& row : commands.rows()) {
    EXPECT_TRUE(ran.contains(std::string(row.name)))
        << row.name << " never ran its handler: " << never_ran[std::string(row.name)];
  }
  for (const auto& [row, wanted] : required_roads()) {
    for (std::string_view code : wanted) {
      EXPECT_TRUE(codes[std::string(row)].contains(std::string(code)))
          << row << " never answered " << code << " (the road that gives it was not taken)";
    }
  }
}

// A network namespace with only loopback, then a private D-Bus session with its own keyring.
std::vector<std::string> isolated() {
  std::vector<std::string> words{
      "unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  for (std::string& w : kovrin::testing::keyring_session_wrapper()) words.push_back(std::move(w));
  return words;
}

TEST(DeclaredFailures, EveryCommandRefusesOnlyWithTheCodesItsRowDeclares) {
  if (kovrin::testing::in_rerun()) return run_every_command();
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot create a network namespace here (needs root or CAP_SYS_ADMIN)";
  }
  kovrin::testing::TempDir home;
  auto env = kovrin::testing::private_home_env(home.path());
  env.emplace_back("KOVRIN_CHECK_REPLIES", "1");
  // A TeX engine that fails at once: every LaTeX compile is a failed one, and none costs time.
  const fs::path tools = home.path() / "tools";
  kovrin::testing::write_file(tools / "xelatex",
                              "#!/bin/sh\necho '! Undefined control sequence.'\nexit 1\n");
  fs::permissions(tools / "xelatex", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env.emplace_back("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
  auto r = kovrin::testing::rerun_current_test(isolated(), env);
  EXPECT_TRUE(r.passed()) << r.output;
  // The child's count of calls and their time.
  if (const auto at = r.output.find(" calls of "); at != std::string::npos) {
    const auto from = r.output.rfind('\n', at) + 1;
    std::printf("%s\n", r.output.substr(from, r.output.find('\n', at) - from).c_str());
  }
}

}  // namespace
}  // namespace kovrin::app

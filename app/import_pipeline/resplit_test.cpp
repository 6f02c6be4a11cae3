/*
 * Runs the re-split against a temporary library on disk and a fake AI server with scripted
 * replies. A typical case stages "old-1" with stage_old(), sets the reply, calls
 * run_import_resplit through resplit() and then compares the returned value, the files in the
 * pending folder and the progress events. The failure cases lean on the record text that
 * stage_old() keeps in old_file_ to show that the old candidate did not change. Cases that could
 * block run the command on a second thread with a time limit.
 */
#include "app/import_pipeline/resplit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/import_pipeline/testing/pipeline_fixture.hpp"
#include "app/import_store/candidate_store.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait_until.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::FakeOpenAiServer;
using testing::RecordingApp;

// A split reply of these question texts.
std::string split_reply(const std::vector<std::string>& questions) {
  // One object per text: two texts give an array of two questions, which the pipeline turns into
  // two candidates.
  json::Array array;
  for (const std::string& text : questions) {
    json::Value q;
    q.set("type", "解答题");
    q.set("question", text);
    q.set("confidence", 0.9);
    array.push_back(std::move(q));
  }
  return json::to_text(json::Value(std::move(array))).value();
}

std::vector<std::string> media_of(const CandidateQuestion& c) {
  // Read back from the TeX, because the META block there is where a candidate declares its
  // pictures. No `media` field and a value that is not a list both count as no pictures.
  const ParsedMeta m = parse_meta_block(c.tex);
  const auto it = m.fields.find("media");
  if (it == m.fields.end() || !it->second.is_list()) return {};
  return std::get<std::vector<std::string>>(it->second.value);
}

std::vector<std::string> pending_ids(const fs::path& root) {
  std::vector<std::string> ids;
  // value() throws when the listing failed, so an unreadable inbox cannot pass for an empty one.
  const auto listed = list_pending_candidates(root);
  for (const CandidateQuestion& c : listed.value()) ids.push_back(c.item_id);
  // Sorted so that comparisons do not depend on the order in which the store lists the candidates.
  std::sort(ids.begin(), ids.end());
  return ids;
}

class Resplit : public testing::PipelineAgainstFake {
 protected:
  void SetUp() override {
    PipelineAgainstFake::SetUp();
    root_ = lib_.path();
    testing::write_library_descriptor(root_, "数学");
  }
  // A staged "text-ai" candidate "old-1" with this body and META `media` list, and its pictures.
  void stage_old(const std::string& body, const std::string& media,
                 const std::vector<std::pair<std::string, std::string>>& pictures) {
    old_.item_id = "old-1";
    // `media` is pasted in as raw META text: "[a.png]" gives the line "%% media: [a.png]", and an
    // empty string leaves the line out.
    old_.tex = "%%KOVRIN-META v=0.1\n%% id: Q1\n" +
               (media.empty() ? std::string() : "%% media: " + media + "\n") + "%%END-META\n" +
               body;
    old_.source_type = "text-ai";
    old_.source_ref = "paste.txt";
    old_.status = "pending";
    old_.created_at = "2025-03-01T08:05:09Z";
    // A fatal failure here ends only this helper; the calling test goes on.
    ASSERT_TRUE(save_candidate(root_, old_));
    // The files are written without a look at `media`, so a test can let the declared list and the
    // folder disagree on purpose.
    for (const auto& [name, bytes] : pictures) write_file(old_dir() / "assets" / name, bytes);
    // Taken after the save, as the exact text that later comparisons expect to find unchanged.
    old_file_ = read_file(candidate_json_path(root_, "old-1"));
  }
  fs::path old_dir() const { return pending_import_dir(root_) / "old-1"; }
  // The old candidate's record and pictures are exactly as staged.
  void expect_old_untouched(const std::vector<std::pair<std::string, std::string>>& pictures) {
    EXPECT_EQ(read_file(candidate_json_path(root_, "old-1")), old_file_);
    for (const auto& [name, bytes] : pictures) {
      EXPECT_EQ(read_file(old_dir() / "assets" / name), bytes) << name;
    }
  }
  std::expected<std::vector<CandidateQuestion>, AppError> resplit(const StagingSteps& steps = {}) {
    // Names the library by ".kovrinlib", while other cases pass root_ itself; both forms must lead
    // to the same inbox.
    return run_import_resplit(root_ / ".kovrinlib", "old-1", ai(), fs::path("/tpl"),
                              fs::path("/cache"), search_, gate_, app_, steps);
  }
  // Callers give stage, status and count; the intent and the source type are the same in all
  // events here. "staging/failed/0" becomes "staging/failed/0/import_review/text-ai".
  std::vector<std::string> progress_of(std::initializer_list<std::string> events) {
    std::vector<std::string> out;
    for (const std::string& e : events) out.push_back(e + "/import_review/text-ai");
    return out;
  }

  fs::path root_;
  CandidateQuestion old_;
  std::string old_file_;
  SearchState search_;
  ImportGate gate_;
  RecordingApp app_;
};

TEST_F(Resplit, TheOldPicturesAreGatheredWithoutFollowingLinks) {
  // The three declared names end differently: a.png is read, gone.png has no file, and link.png
  // exists but is refused. The last one also shows that its first reason is not replaced by "does
  // not exist".
  stage_old("题 \\includegraphics{assets/a.png}\n", "[a.png, gone.png, link.png]",
            {{"a.png", "PNG-A"}});
  write_file(root_ / "secret.txt", "SECRET");
  fs::create_symlink(root_ / "secret.txt", old_dir() / "assets" / "link.png");
  // A folder with a picture's name: the kind of the entry decides, not its extension.
  fs::create_directories(old_dir() / "assets" / "sub.png");
  // A line break is allowed in a POSIX file name but not in a media name, so this entry fails
  // before its bytes are read.
  write_file(old_dir() / "assets" / "bad\nname.png", "X");

  const StagedImageSet set = gather_old_candidate_images(root_, old_);
  ASSERT_EQ(set.images.size(), 1u);
  EXPECT_EQ(set.images[0], (StagedImage{"assets/a.png", "a.png"}));
  EXPECT_EQ(set.contents.size(), 1u);
  EXPECT_EQ(set.contents.at("a.png"), "PNG-A");
  // sub.png and the bad name are not declared in META and are recorded all the same: whatever lies
  // in the folder has to be accounted for. There is no "assets/" key, since the folder itself
  // could be listed.
  const std::unordered_map<std::string, std::string> failures = {
      {"assets/link.png", "旧候选附件不是普通文件，拒绝跟随符号链接"},
      {"assets/sub.png", "旧候选附件不是普通文件，拒绝跟随符号链接"},
      {"assets/bad\nname.png", "旧候选附件名非法，未迁移：E-MEDIA-INVALID-NAME"},
      {"assets/gone.png", "旧候选声明的附件在暂存区不存在"},
  };
  EXPECT_EQ(set.failures, failures);

  // Without a staging folder and without META pictures there is nothing to carry over.
  CandidateQuestion bare = old_;
  // With this id there is no staging folder, and the text below declares no pictures, so both
  // loops of the gathering have nothing to record.
  bare.item_id = "never-staged";
  bare.tex = "题\n";
  const StagedImageSet none = gather_old_candidate_images(root_, bare);
  EXPECT_TRUE(none.images.empty());
  EXPECT_TRUE(none.failures.empty());
}

TEST_F(Resplit, ASymbolicLinkInTheOldFolderIsRefusedAndTheOldCandidateStays) {
  stage_old("题 \\includegraphics{assets/link.png}\n", "[link.png]", {});
  fs::create_directories(old_dir() / "assets");
  write_file(root_ / "secret.txt", "SECRET-BYTES");
  fs::create_symlink(root_ / "secret.txt", old_dir() / "assets" / "link.png");
  // The new question asks for the refused picture, so the reason given for the link has to travel
  // through the binding into the final error.
  FakeOpenAiServer server({{split_reply({"新题 \\includegraphics{assets/link.png}"})}});
  serve(server);

  const auto got = resplit();
  ASSERT_FALSE(got);
  const std::string shown = fmt_app_error(got.error());
  EXPECT_TRUE(shown.starts_with("E-CMD-IMPORT-ASSET")) << shown;
  EXPECT_NE(shown.find("重拆分未替换原候选"), std::string::npos) << shown;
  EXPECT_NE(shown.find("旧候选附件不是普通文件，拒绝跟随符号链接"), std::string::npos) << shown;
  EXPECT_EQ(pending_ids(root_), std::vector<std::string>{"old-1"});
  EXPECT_EQ(read_file(candidate_json_path(root_, "old-1")), old_file_);
  EXPECT_TRUE(fs::is_symlink(old_dir() / "assets" / "link.png"));
  // The link's target was never copied into any staging folder.
  for (const auto& e : fs::recursive_directory_iterator(pending_import_dir(root_))) {
    // is_regular_file() follows links, so the staged link would count as a regular file and
    // reading it would show the target's bytes; is_symlink() leaves it out and only real copies
    // are examined.
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_NE(read_file(e.path()), "SECRET-BYTES") << e.path();
    }
  }
  // No "deduplicating" event: the run failed inside the re-split, before the duplicate marks.
  EXPECT_EQ(app_.progress(),
            progress_of({"collecting/started/0", "structuring/progress/0", "staging/failed/0"}));
}

// A named pipe (or any entry that is not a regular file) is refused without being opened for a
// blocking read: the re-split ends, refuses, and the import gate is free for the next command.
TEST_F(Resplit, ANamedPipeInTheOldFolderIsRefusedAndTheGateIsFreeAgain) {
  stage_old("题 \\includegraphics{assets/pipe.png}\n", "[pipe.png]", {});
  fs::create_directories(old_dir() / "assets");
  const fs::path pipe = old_dir() / "assets" / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  FakeOpenAiServer server({{split_reply({"新题 \\includegraphics{assets/pipe.png}"})}});
  serve(server);

  // On its own thread, so that a blocked open shows as a timeout. The future of std::async waits
  // for its task when destroyed, so a stuck reader has to be released before the test can end.
  auto running = std::async(std::launch::async, [&] { return resplit(); });
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A reader blocked in the pipe's open is released by a writer that comes and goes, so that
    // the test ends (with this failure) instead of hanging.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK a write-only open fails at once when nobody has the pipe open for reading,
    // so there may be no descriptor to close.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the re-split blocked on the named pipe";
  }
  const auto got = running.get();
  ASSERT_FALSE(got);
  const auto& command = std::get<AppError::Command>(got.error().value);
  EXPECT_EQ(command.code, "E-CMD-IMPORT-ASSET");
  // Built in three layers: the prefix of resplit_pending_candidate, the binding's "图片
  // assets/pipe.png：", and the reason that the gathering recorded.
  EXPECT_EQ(command.detail,
            "重拆分未替换原候选，附件尚未完整迁移：图片 assets/pipe.png："
            "旧候选附件不是普通文件，拒绝跟随符号链接")
      << command.detail;
  EXPECT_EQ(pending_ids(root_), std::vector<std::string>{"old-1"});
  EXPECT_EQ(read_file(candidate_json_path(root_, "old-1")), old_file_);
  // Asks for the kind without opening the entry; the pipe is still there as a pipe.
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);

  // The gathering alone records the refusal under the pipe's reference and reads nothing.
  const StagedImageSet set = gather_old_candidate_images(root_, old_);
  EXPECT_TRUE(set.images.empty());
  EXPECT_TRUE(set.contents.empty());
  EXPECT_EQ(set.failures, (std::unordered_map<std::string, std::string>{
                              {"assets/pipe.png", "旧候选附件不是普通文件，拒绝跟随符号链接"}}));
  // Nothing holds the gate now: another import command gets it at once.
  auto next = std::async(std::launch::async, [&] {
    return with_import_gate(gate_, []() -> std::expected<int, AppError> { return 1; });
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(next.get().value(), 1);
}

TEST_F(Resplit, ALeftoverPictureFailsTheResplitAndLeavesTheOldCandidateUntouched) {
  const std::vector<std::pair<std::string, std::string>> pictures = {{"a.png", "PNG-A"},
                                                                     {"b.png", "PNG-B"}};
  // Both pictures are declared and present, so the gathering has no failure to report; the error
  // can only come from binding them to the new questions.
  stage_old("题 \\includegraphics{assets/a.png} \\includegraphics{assets/b.png}\n",
            "[a.png, b.png]", pictures);
  // The new split names only a.png: b.png would end on a carrier with an asset error.
  FakeOpenAiServer server({{split_reply({"新题 \\includegraphics{assets/a.png}"})}});
  serve(server);
  bool gated = false;
  StagingSteps steps;
  // Only records that it was called. The hook comes after the re-split, so a run that fails there
  // must leave `gated` false.
  steps.embedding_gate = [&](auto&&...) { gated = true; };

  const auto got = resplit(steps);
  ASSERT_FALSE(got);
  const auto* command = std::get_if<AppError::Command>(&got.error().value);
  // Checked before the pointer is used: an error of another kind gives a null pointer and fails
  // the test cleanly.
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->code, "E-CMD-IMPORT-ASSET");
  // The binding's reason names the picture no new question refers to.
  EXPECT_TRUE(command->detail.starts_with("重拆分未替换原候选，附件尚未完整迁移："))
      << command->detail;
  EXPECT_NE(command->detail.find("b.png"), std::string::npos) << command->detail;
  EXPECT_FALSE(gated);
  EXPECT_EQ(pending_ids(root_), std::vector<std::string>{"old-1"});
  expect_old_untouched(pictures);
  EXPECT_EQ(app_.progress().back(), "staging/failed/0/import_review/text-ai");
}

TEST_F(Resplit, ASuccessfulResplitReplacesTheCandidateAndKeepsItsPicturesBound) {
  // Only the first question uses the picture, so the binding has to give a.png to one new
  // candidate and nothing to the other.
  stage_old("1. 甲 \\includegraphics{assets/a.png}\n2. 乙\n", "[a.png]", {{"a.png", "PNG-A"}});
  FakeOpenAiServer server(
      {{split_reply({"甲的题干 \\includegraphics{assets/a.png}", "乙的题干"})}});
  serve(server);

  // Uses staging_steps(), where the other cases pass an empty StagingSteps or one with only a hook
  // set.
  const auto got = resplit(staging_steps());
  ASSERT_TRUE(got) << fmt_app_error(got.error());
  ASSERT_EQ(got->size(), 2u);
  // The last two events carry the number of new candidates, here 2; the earlier ones are sent
  // before that number is reported and show the default 0.
  EXPECT_EQ(app_.progress(),
            progress_of({"collecting/started/0", "structuring/progress/0",
                         "deduplicating/progress/0", "staging/progress/2", "staging/completed/2"}));
  // The old one is gone, the two new ones are staged as answered.
  std::vector<std::string> fresh = {(*got)[0].item_id, (*got)[1].item_id};
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(pending_ids(root_), fresh);
  // The whole folder is gone, pictures included; a.png lives on only as the copy in the first new
  // candidate's folder, which is read below.
  EXPECT_FALSE(fs::exists(old_dir()));
  const CandidateQuestion& first = (*got)[0];
  EXPECT_EQ(first.source_ref, "paste.txt");
  EXPECT_FALSE(first.error) << first.error->message;
  EXPECT_EQ(media_of(first), std::vector<std::string>{"a.png"});
  EXPECT_NE(first.tex.find("\\includegraphics{assets/a.png}"), std::string::npos) << first.tex;
  EXPECT_EQ(read_file(pending_import_dir(root_) / first.item_id / "assets" / "a.png"), "PNG-A");
  // The stored record equals the returned one, so nothing was changed after the save, or changed
  // without being saved.
  EXPECT_EQ(load_candidate(root_, first.item_id).value(), first);
  EXPECT_TRUE(media_of((*got)[1]).empty());
  // The text went to the AI unchanged (no line normalisation) and the gate is free again.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const std::string user =
      requests[0].find("messages")->as_array().back().find("content")->as_string();
  EXPECT_NE(user.find("1. 甲 \\includegraphics{assets/a.png}\n2. 乙"), std::string::npos) << user;
  EXPECT_FALSE(gate_.lock->is_poisoned());
}

TEST_F(Resplit, AFailedSaveOfANewCandidateKeepsTheOldOneInTheInbox) {
  const std::vector<std::pair<std::string, std::string>> pictures = {{"a.png", "PNG-A"}};
  stage_old("1. 甲 \\includegraphics{assets/a.png}\n2. 乙\n", "[a.png]", pictures);
  FakeOpenAiServer server(
      {{split_reply({"甲的题干 \\includegraphics{assets/a.png}", "乙的题干"})}});
  serve(server);
  StagingSteps steps;
  // An id the store refuses: the second new candidate cannot be written.
  steps.embedding_gate = [](const fs::path&, SearchState&, std::vector<CandidateQuestion>& cs,
                            const ImportAiChoice&) { cs[1].item_id = "BAD ID"; };

  const auto got = resplit(steps);
  ASSERT_FALSE(got);
  const auto* command = std::get_if<AppError::Command>(&got.error().value);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->code, "E-CMD-IO");
  // Only failed saves are listed, so the text begins with the second candidate although the first
  // was handled too.
  EXPECT_TRUE(command->detail.starts_with("新候选未能全部保存，原候选已保留：BAD ID："))
      << command->detail;
  EXPECT_EQ(app_.progress().back(), "staging/failed/0/import_review/text-ai");
  // The teacher's candidate is still there, record and picture alike.
  const auto ids = pending_ids(root_);
  // Asks only that "old-1" is among the ids, leaving open what else the inbox holds after the
  // partial save.
  EXPECT_NE(std::ranges::find(ids, "old-1"), ids.end());
  expect_old_untouched(pictures);
}

// The first resplit's AI answer waits until the second has been asked for and has had a
// moment to get in: the first holds the gate through its AI call however the machine runs.
TEST_F(Resplit, ASecondResplitOfTheSameCandidateWaitsForTheFirstAndThenFindsItGone) {
  stage_old("1. 甲\n", "", {});
  kovrin::testing::TempDir gate_dir;
  const std::filesystem::path release = gate_dir.path() / "release";
  // The server holds back its reply until a file appears at `release`, so the test decides when
  // the first run may go on.
  FakeOpenAiServer server(FakeOpenAiServer::RawScript{},
                          FakeOpenAiServer::held_script({{split_reply({"甲的题干"})}}, release));
  serve(server);
  auto first = std::async(std::launch::async, [&] { return resplit(); });
  // The first holds the gate through its AI call; the second waits for it.
  EXPECT_TRUE(kovrin::testing::wait_until([&] { return server.arrived() > 0; }))
      << "the first resplit never asked the AI";
  // A recorder of its own, so the events of the two runs do not mix.
  RecordingApp second_app;
  auto second = std::async(std::launch::async, [&] {
    return run_import_resplit(root_, "old-1", ai(), std::nullopt, std::nullopt, search_, gate_,
                              second_app, {});
  });
  // Here the timeout is the wanted result: the second run must still be waiting while the first
  // has no answer.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // "collecting"/"started" is sent only once the gate is held, so a waiting run has reported
  // nothing.
  EXPECT_TRUE(second_app.progress().empty());
  // Lets the first run finish: it replaces "old-1" and only then frees the gate for the second.
  kovrin::testing::write_file(release, "");
  const auto done = first.get();
  ASSERT_TRUE(done) << fmt_app_error(done.error());
  const auto late = second.get();
  ASSERT_FALSE(late);
  const auto& command = std::get<AppError::Command>(late.error().value);
  EXPECT_EQ(command.code, "E-CMD-IO");
  // The second run fails when it reads the record of "old-1", which the first has replaced; as a
  // failed load sends no "failed" event, "collecting"/"started" stays its only one.
  EXPECT_TRUE(command.detail.starts_with("读 ")) << command.detail;
  EXPECT_EQ(second_app.progress(), progress_of({"collecting/started/0"}));
  // Exactly the one candidate of the first run: the second added nothing and brought nothing back.
  EXPECT_EQ(pending_ids(root_), std::vector<std::string>{(*done)[0].item_id});
  EXPECT_TRUE(server.every_answer_released());
}

TEST_F(Resplit, FailuresBeforeTheReplacementChangeNothing) {
  stage_old("1. 甲\n", "", {});
  {
    SCOPED_TRACE("the AI finds no question");
    // An empty array is valid JSON, so the failure is about the missing questions and not about an
    // unreadable reply.
    FakeOpenAiServer server({{"[]"}});
    serve(server);
    // Each block has its own recorder, so its list of events starts empty.
    RecordingApp app;
    const auto got = run_import_resplit(root_, "old-1", ai(), std::nullopt, std::nullopt, search_,
                                        gate_, app, {});
    ASSERT_FALSE(got);
    const auto& command = std::get<AppError::Command>(got.error().value);
    EXPECT_EQ(command.code, "E-CMD-IMPORT-AI_SPLIT");
    EXPECT_NE(command.detail.find("AI 未能从文本中识别出任何题目"), std::string::npos)
        << command.detail;
    EXPECT_EQ(app.progress().back(), "staging/failed/0/import_review/text-ai");
  }
  {
    SCOPED_TRACE("no such candidate");
    RecordingApp app;
    // This id was never staged, so the run ends at the load and needs no AI server.
    const auto got = run_import_resplit(root_, "gone-1", ai(), std::nullopt, std::nullopt, search_,
                                        gate_, app, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(std::get<AppError::Command>(got.error().value).code, "E-CMD-IO");
    EXPECT_EQ(app.progress(), progress_of({"collecting/started/0"}));
  }
  // Checked after both blocks, so neither failure may have touched the inbox.
  EXPECT_EQ(pending_ids(root_), std::vector<std::string>{"old-1"});
  EXPECT_EQ(read_file(candidate_json_path(root_, "old-1")), old_file_);
  // Failures are returned as values and leave the gate usable; a poisoned one would answer the
  // next import command with E-CMD-LOCK.
  EXPECT_FALSE(gate_.lock->is_poisoned());
}

}  // namespace
}  // namespace kovrin::app

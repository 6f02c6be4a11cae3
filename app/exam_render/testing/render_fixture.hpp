// A small library for render tests: question files written and indexed, and stored exams.
//
//   RenderLibrary lib(dir.path());
//   lib.add_question("q-1", "已知 $x=1$，求 $x+1$。");
//   lib.add_exam("exam-1", {{"一、选择题", {{"q-1", 5}}}});
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/exam/exam_store.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/storage.hpp"
#include "app/library/descriptor.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/render/tool_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::render_testing {

// A command error as "<code> <detail>".
inline std::string failure(const AppError& e) {
  // get_if gives null when the value holds another alternative, so an error that is no command
  // turns into a fixed text instead of an exception.
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c == nullptr ? "not a command error" : c->code + " " + c->detail;
}

// What a program of /usr/bin prints, with "<exit N>" appended when it fails.
inline std::string tool_output(const std::string& program, std::vector<std::string> args) {
  ToolRunOptions o;
  o.args = std::move(args);
  o.working_dir = std::filesystem::temp_directory_path();
  // The program is looked up in the two listed directories, not in PATH, and runs in the system's
  // temporary directory.
  auto out = run_external_tool(search_executable({program}, {"/usr/bin", "/bin"}), o);
  // A run that gives no result is told apart from program output by its angle brackets: an error
  // "timeout" would come back as "<timeout>".
  if (!out) return "<" + out.error() + ">";
  // Output printed before a failing exit is kept: "abc" with exit code 2 gives "abc<exit 2>".
  return out->stdout_bytes +
         (out->exit_code == 0 ? "" : "<exit " + std::to_string(out->exit_code) + ">");
}

// Set-up that cannot go on throws, which fails the test (or stops the benchmark).
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("render fixture: " + what);
}

// One section of an exam: its title and its questions in the order they are to appear.
struct GroupSpec {
  std::string title;
  std::vector<std::pair<std::string, int>> items;  // qid, score
};

// Builds a library on disk below one root. The constructor writes the library's metadata, so the
// adders can count on a root that exists.
class RenderLibrary {
 public:
  explicit RenderLibrary(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    // The fields are filled by position, so a change in the order of LibraryMeta's members must be
    // followed here.
    LibraryMeta meta{"0.2",
                     "lib-1",
                     "测试库",
                     "数学",
                     "高中",
                     "2026-01-01T00:00:00Z",
                     "6f1c2a4e-0d7b-4c1e-9a43-2b8d5e7f9a10",
                     std::nullopt};
    auto ok = write_library_meta(root_, meta);
    // The message argument is built before require runs, and error() may be read only when there
    // is no value; hence the condition inside the argument.
    require(ok.has_value(), ok ? "" : ok.error().message);
  }
  const std::filesystem::path& root() const { return root_; }

  // A choice-free question whose body is `text`, indexed at questions/<id>/source.kvq.
  void add_question(const std::string& id, const std::string& text) {
    const std::string key = "questions/" + id + "/source.kvq";
    const std::string content = "%%KOVRIN-META v=0.1\n%% id: " + id +
                                "\n%%END-META\n\\begin{question}\n" + text + "\n\\end{question}\n";
    // File and index are fed from the same string, so the two agree. Calling again with the same
    // id writes the same path.
    testing::write_file(root_ / key, content);
    auto index = open_library_index(root_);
    require(index.has_value(), index ? "" : index.error().message);
    std::vector<std::string> texts;
    push_if_question_source(content, texts);
    auto r = reindex_file(*index, root_ / key, key, content, texts);
    require(r.has_value(), r ? "" : r.error().message);
  }

  // Builds the plan without storing it, so a test can alter it and pass it to add_exam_record. The
  // total is summed over the groups: scores 5 and 10 in one group and 5 in another give 20.
  ExamPlanWire plan(const std::string& id, const std::vector<GroupSpec>& groups) const {
    ExamPlanWire p;
    p.exam_id = id;
    p.name = "期中测验";
    p.subject = "数学";
    p.variant = "student";
    for (const auto& g : groups) {
      ExamGroupWire w;
      w.title = g.title;
      for (const auto& [qid, score] : g.items) {
        w.items.push_back({qid, score, 0});
        p.total_score += score;
      }
      p.groups.push_back(std::move(w));
    }
    return p;
  }

  void add_exam(const std::string& id, const std::vector<GroupSpec>& groups) {
    add_exam_record(id, plan(id, groups));
  }
  // The file's place comes from `id` alone; nothing compares it with plan.exam_id.
  void add_exam_record(const std::string& id, const ExamPlanWire& plan) {
    ExamManifest m;
    m.status = ExamStatus::Archived;
    m.plan = plan;
    auto text = exam_manifest_to_pretty_json(m);
    // Checked before the dereference below, which needs a value.
    require(text.has_value(), "exam record");
    testing::write_file(exam_record_path(root_, id), *text);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kovrin::app::render_testing

// The daily log files: one file per UTC day named prefix-YYYY-MM-DD.log, continued in
// prefix-YYYY-MM-DD.1.log, .2.log, … when a part reaches its size limit; and the removal of
// files older than a week.
//
//   RotatingLogWriter w(dir, "app", 30 * 1024 * 1024);
//   if (auto r = w.write(line); !r) lost(r.error());   // a whole line, line feed included
//   w.flush();
//
// Used by the single worker thread of the line writer only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrin::app::logging {

// Where lines go: the rotating files, or nowhere.
class LineTarget {
 public:
  virtual ~LineTarget() = default;
  // Takes one whole line (line feed included).
  virtual std::expected<void, std::error_code> write(std::string_view line) = 0;
  // Hands what was taken so far to the operating system.
  virtual std::expected<void, std::error_code> flush() = 0;
};

// Accepts every line and keeps nothing.
class DiscardLines final : public LineTarget {
 public:
  std::expected<void, std::error_code> write(std::string_view) override { return {}; }
  std::expected<void, std::error_code> flush() override { return {}; }
};

// The name of part `index` of day `day_key`: "app-2024-05-01.log", "app-2024-05-01.1.log".
std::string log_file_name(std::string_view prefix, std::string_view day_key, unsigned index);

class RotatingLogWriter final : public LineTarget {
 public:
  RotatingLogWriter(std::filesystem::path dir, std::string prefix, std::uint64_t max_bytes);
  ~RotatingLogWriter() override;
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Puts `line` into today's (UTC, from the clock seam) current part: on a day change the
  // first part of the new day that is not full; when the line would take a non-empty part
  // past the limit, the next part. Lines are buffered and written at flush() or when the
  // buffer is large; a part never ends with half a line. Fails when the file cannot be
  // opened (the line is lost) or a buffered write fails (the buffered lines are lost).
  std::expected<void, std::error_code> write(std::string_view line) override;
  std::expected<void, std::error_code> flush() override;

  // The file being appended to, empty before the first line.
  std::filesystem::path current_path() const;

 private:
  std::expected<void, std::error_code> open_part(const std::string& day, unsigned index);

  std::filesystem::path dir_;
  std::string prefix_;
  std::uint64_t max_bytes_;
  int fd_ = -1;
  std::string current_date_;
  std::uint64_t bytes_written_ = 0;
  unsigned current_index_ = 0;
  std::string buffer_;
};

// Removes prefix "app" log files whose day (the ten characters after "app-" in a name ending
// in ".log") lies more than 7 days before today (UTC); other names are left alone. A failed
// removal is logged as a warning; nothing else is reported.
void cleanup_old_logs(const std::filesystem::path& dir);

}  // namespace kovrin::app::logging

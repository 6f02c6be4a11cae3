// What a killed process leaves behind: the temporary names that carry their writer's process
// id, and whether that writer is gone.
//
//   auto owner = kovrin::temp_name_owner(".source.tmp-4242-7");        // 4242
//   if (owner && kovrin::writer_is_gone(*owner, modified)) ::unlink(path);
//
// A process id alone does not tell: ids come round again, so a file whose id belongs to a
// process that started after the file was last written is a dead writer's too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kovrin {

// The process id in a temporary name ".<name>.tmp-<pid>-<counter>": the text after the first
// ".tmp-" that follows the leading "." is one run of ASCII digits, one "-" and another run of
// digits, and the first run's value fits in 32 bits. None for every other name.
std::optional<std::uint32_t> temp_name_owner(std::string_view name) noexcept;

// When the process `pid` started, by the wall clock (to within a second); none when no such
// process can be examined.
std::optional<std::chrono::system_clock::time_point> process_started_at(pid_t pid) noexcept;

// Whether the process that wrote a file last modified at `written` is gone: no process has the
// id now, the one that has it has ended (a zombie), or it started after the file was last
// written (more than two seconds after, beyond what the start time's precision blurs). Never
// true for this process's own id or for ids that name no process (0, negative); a process that
// exists but cannot be examined counts as the writer.
bool writer_is_gone(std::int64_t pid, std::chrono::system_clock::time_point written) noexcept;

// The last modification time of the entry at `path` (links not followed); none when it cannot
// be examined.
std::optional<std::chrono::system_clock::time_point> modified_at(
    const std::filesystem::path& path) noexcept;

}  // namespace kovrin

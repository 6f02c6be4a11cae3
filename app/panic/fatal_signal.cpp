/*
 * Saves the stack of a fatal signal as raw addresses and makes a readable report of it in a later
 * run. Arming writes an empty header, empty frame slots and the current module map, then installs
 * the handlers, which only add frames and a header through the open descriptor. read_fatal_frames
 * does the symbol lookup in the next process, matching each address to the old map and moving it
 * to where the same module is loaded now. It must run before arming, which truncates the file.
 */
#include "app/panic/fatal_signal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/os.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

// Layout of the frames file: a fixed header and frame slots, then the module map.
constexpr char kMagic[8] = {'K', 'V', 'F', 'R', 'A', 'M', 'E', '1'};
constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kFramesOffset = 32;
// On a 64-bit build, 256 slots of 8 bytes after the 32-byte header end at byte 2080, so the frames
// cannot reach the map.
constexpr std::size_t kModulesOffset = 4096;
constexpr std::string_view kModulesMagic = "KVMODS1\n";

struct Header {
  char magic[8];
  std::int32_t signal;
  std::uint32_t count;
  std::int64_t unix_ms;
  std::uint64_t reserved;
};
// The struct goes to the file and back as plain bytes: 8 + 4 + 4 + 8 + 8 = 32. A larger one would
// overlap the first frames.
static_assert(sizeof(Header) == kFramesOffset);

// The crash file, written by the signal handler (a plain int it can read there); open for the
// life of the process, never closed.
int g_fd = -1;

// Static, so the handler needs neither the heap nor room on its stack for the frames.
void* g_frames[kMaxFrames];
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Saves the frames, then raises the same signal under its default action, so the parent process
// still sees the original cause of death.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  // Only async-signal-safe calls from here on.
  const std::size_t n = boost::stacktrace::safe_dump_to(g_frames, sizeof g_frames);
  if (g_fd >= 0) {
    // Filled here but written after the frames. If the process dies between the two writes, the
    // magic is still zero and the reader ignores the file.
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.signal = sig;
    h.count = static_cast<std::uint32_t>(n);
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    h.unix_ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    (void)::pwrite(g_fd, g_frames, n * sizeof(void*), kFramesOffset);
    (void)::pwrite(g_fd, &h, sizeof h, 0);
    (void)::fsync(g_fd);
  }
  // The handler was installed with SA_RESETHAND: the default action ends the process.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The range runs from lo up to but not including hi. The bias is what loading added to the
// module's own addresses, so an address minus the bias names the same place in another run.
struct Module {
  std::uintptr_t bias = 0, lo = 0, hi = 0;
  std::string path;
};

std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::vector<Module> loaded_modules() {
  std::vector<Module> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* mods = static_cast<std::vector<Module>*>(data);
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        // A module without a loadable segment has no range. Returning 0 continues the walk;
        // another value would end it.
        if (hi == 0) return 0;
        std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (path.empty()) path = self_path();  // the program itself has no name here
        mods->push_back({static_cast<std::uintptr_t>(info->dlpi_addr), lo, hi, std::move(path)});
        return 0;
      },
      &out);
  return out;
}

std::string modules_text(const std::vector<Module>& mods) {
  std::string out(kModulesMagic);
  for (const Module& m : mods)
    out += fmt::format("{:x} {:x} {:x} {}\n", m.bias, m.lo, m.hi, m.path);
  return out;
}

std::vector<Module> parse_modules(std::string_view text) {
  std::vector<Module> out;
  if (!text.starts_with(kModulesMagic)) return out;
  text.remove_prefix(kModulesMagic.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A last line without its newline was cut short and is dropped.
    if (nl == std::string_view::npos) break;
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    Module m;
    int used = 0;
    unsigned long long bias = 0, lo = 0, hi = 0;
    // The %n is not counted, so 3 means that the three numbers were read. It gives where the path
    // starts: for "1000 1000 3000 /a b" used is 15, and the path keeps its space.
    if (std::sscanf(line.c_str(), "%llx %llx %llx %n", &bias, &lo, &hi, &used) != 3) continue;
    m.bias = static_cast<std::uintptr_t>(bias);
    m.lo = static_cast<std::uintptr_t>(lo);
    m.hi = static_cast<std::uintptr_t>(hi);
    m.path = line.substr(static_cast<std::size_t>(used));
    out.push_back(std::move(m));
  }
  return out;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

}  // namespace

std::optional<PendingCrashReport> read_fatal_frames(const std::filesystem::path& file,
                                                    const std::string& app_version) {
  auto bytes = read_file_bytes(file);
  if (!bytes || bytes->size() < kFramesOffset) return std::nullopt;
  Header h{};
  std::memcpy(&h, bytes->data(), sizeof h);
  // A run that ended without a fatal signal leaves the header zeroed and stops here.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // Clamped before it sizes the vector, so a damaged count cannot ask for more than 256 frames.
  const std::size_t count = std::min<std::size_t>(h.count, kMaxFrames);
  if (bytes->size() < kFramesOffset + count * sizeof(void*)) return std::nullopt;
  std::vector<std::uintptr_t> frames(count);
  std::memcpy(frames.data(), bytes->data() + kFramesOffset, count * sizeof(void*));
  // A file that ends before the map still gives a report, with bare addresses.
  const std::vector<Module> then =
      bytes->size() > kModulesOffset
          ? parse_modules(std::string_view(*bytes).substr(kModulesOffset))
          : std::vector<Module>{};
  const std::vector<Module> now = loaded_modules();

  PanicInfo info;
  info.text_payload = true;
  info.message = fmt::format("fatal signal {} ({})", h.signal, signal_name(h.signal));
  std::string& bt = info.backtrace;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uintptr_t addr = frames[i];
    const Module* old = nullptr;
    for (const Module& m : then)
      if (addr >= m.lo && addr < m.hi) old = &m;
    std::string text;
    if (old) {
      // With an old bias of 0x5000, address 0x5123 has offset 0x123. If the module's bias is now
      // 0x9000, the lookup is made at 0x9123.
      const std::uintptr_t offset = addr - old->bias;
      const Module* cur = nullptr;
      for (const Module& m : now)
        if (m.path == old->path) cur = &m;
      if (cur) {
        boost::stacktrace::frame f(reinterpret_cast<void*>(cur->bias + offset));
        std::string name = f.name();
        std::string where = f.source_file();
        if (!name.empty()) text = name;
        if (!where.empty()) {
          text += " at " + where + ":" + std::to_string(f.source_line());
          // The first frame with a known source becomes the location; later ones leave it alone.
          if (info.location.file.empty())
            info.location = {where, static_cast<std::uint32_t>(f.source_line())};
        }
      }
      // Reached when the module is not loaded now or has no symbols. The offset, unlike the raw
      // address, does not depend on where the module was loaded.
      if (text.empty()) text = fmt::format("0x{:x}", offset);
      text += " in " + old->path;
    } else {
      text = fmt::format("0x{:x}", addr);
    }
    bt += fmt::format("{:2}# {}\n", i, text);
  }
  PendingCrashReport r = crash_report_from_panic(info, app_version, h.unix_ms);
  if (info.location.file.empty()) r.location = std::string("[REDACTED]:0");
  return r;
}

std::expected<void, std::string> arm_fatal_signal_capture(const std::filesystem::path& file) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Already armed, so nothing changes. After a failure to open or write, g_fd is still -1 and a
  // later call can try again.
  if (g_fd >= 0) return {};
  UniqueFd fd(open_fd(file, O_RDWR | O_CREAT | O_TRUNC, {}, 0600));
  if (!fd) return std::unexpected(errno_text(errno));
  // Zeroed header and frame slots, then the module map.
  std::string image(kModulesOffset, '\0');
  // Taken now because building the map allocates, which the handler must not do. A module loaded
  // later is not in it, and its frames come out as raw addresses.
  image += modules_text(loaded_modules());
  if (int err = write_all(fd.get(), image); err != 0) return std::unexpected(errno_text(err));
  // Set before the handlers go in, and released so that the descriptor stays open after this
  // function returns.
  g_fd = fd.release();
  // A stack of its own, so a stack overflow can still be reported (this thread only).
  static std::vector<char> alt(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  (void)::sigaltstack(&ss, nullptr);
  // The first dump loads the unwinder; do it now rather than inside the handler.
  (void)boost::stacktrace::safe_dump_to(g_frames, sizeof g_frames);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK is what makes the handler run on the alternate stack set above.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return {};
}

}  // namespace kovrin::app

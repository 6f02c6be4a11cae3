// Instances on wabt's interpreter: linking the imports (the tick, the ABI, WASI, the caller's host
// functions), calling exports under a deadline, and turning every trap into text. Debian's wabt
// keeps its assertions on, so nothing here hands the interpreter a call it has not checked
// first: exports are called only with the one signature the ABI allows, imports are all bound
// before instantiation, and memory is reached only after a bounds check.

#include "app/wasm_runtime/wasm_runtime.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/wasm_runtime/wasm_runtime_internal.hpp"
#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace kovrin::wasm_runtime {

namespace interp = wabt::interp;
using wabt::Result;

namespace {

// Loads a WebAssembly module into an instance and runs its exports one at a time. Creation passes
// the bytes through the rewriter, wabt's reader, import linking and instantiation, then runs
// `_initialize` if the module exports it. Every host callback holds a raw pointer to the one
// State, where input, blocks, output, error and debug text of the running call live. A call fills
// that state with begin_call, runs the export, turns what the callbacks left there into a
// CallOutcome, and releases it with end_call. A failure inside a callback travels as a GuestTrap,
// becomes a wabt trap, and ends as error text.
constexpr std::size_t kDebugBytes = 4096;
constexpr const char* kAbiModule = "kovrin";
constexpr const char* kHostModule = "env";
constexpr const char* kWasiModule = "wasi_snapshot_preview1";

// WASI errno values.
constexpr std::uint32_t kErrSuccess = 0;
constexpr std::uint32_t kErrBadf = 8;
constexpr std::uint32_t kErrFault = 21;
constexpr std::uint32_t kErrInval = 28;
constexpr std::uint32_t kErrNosys = 52;

ValueKind kind_of(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32:
      return ValueKind::i32;
    case wabt::Type::I64:
      return ValueKind::i64;
    case wabt::Type::F32:
      return ValueKind::f32;
    case wabt::Type::F64:
      return ValueKind::f64;
    default:
      return ValueKind::other;
  }
}

std::string module_too_large(std::uintmax_t size) {
  return "the module is " + std::to_string(size) + " bytes, above the limit of " +
         std::to_string(kMaxModuleBytes) + " bytes";
}

// Raised inside a host callback to end the guest's call with a text.
struct GuestTrap {
  // GuestTrap does not derive from std::exception, so the handlers in Instance::create and
  // Instance::call would not catch it. Each callback that can raise one must turn it into a wabt
  // trap itself, as make_host and the tick do.
  std::string message;
};

}  // namespace

struct Instance::State {
  // Declared first, destroyed last: every reference below points into it.
  interp::Store store;
  interp::Module::Ptr module;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;
  // Holds one entry per import, in import order.
  std::vector<interp::HostFunc::Ptr> host_funcs;
  // The callbacks made in link_imports keep pointers to these elements, so the vector must not
  // grow, shrink or be reassigned once linking has begun.
  std::vector<HostFunction> host_functions;
  std::vector<ExportInfo> exports;
  std::vector<interp::Func::Ptr> export_funcs;  // beside `exports`; null where not a function
  Limits limits;

  // The running call.
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t work_since_check = 0;
  std::string input;
  std::vector<std::string> blocks;  // handle h is blocks[h - 1]
  // The sum of the sizes of all blocks, kept by new_block and set back to zero whenever the blocks
  // are dropped.
  std::size_t arena_bytes = 0;
  bool has_output = false;
  std::string output;
  // Kept apart from the text, so that an error set from an empty block still makes the call fail.
  bool has_error = false;
  std::string error;
  std::string debug;

  // Resets everything the previous run left, so handles start again at 1 and an old output or
  // error cannot leak into this run. The state has room for one running call only: a second
  // begin_call before the first has finished would drop the blocks the first still refers to.
  void begin_call(const std::string& in) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.time_limit_ms);
    work_since_check = 0;
    input = in;
    blocks.clear();
    arena_bytes = 0;
    has_output = false;
    output.clear();
    has_error = false;
    error.clear();
    debug.clear();
  }

  void end_call() {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // for as long as the instance lives. Output, error and debug text stay until the next
    // begin_call.
    std::vector<std::string>().swap(blocks);
    arena_bytes = 0;
    std::string().swap(input);
  }

  void check_deadline() const {
    if (std::chrono::steady_clock::now() > deadline) throw GuestTrap{"timeout"};
  }

  // Counts the work the guest is about to do and looks at the clock once enough has gathered,
  // so that no stretch of code runs far past the deadline however long it is.
  void charge(std::uint64_t work) {
    // Work adds up across ticks, so many small charges cost one clock reading between them. One
    // large charge reaches the threshold by itself and has the clock read at once.
    work_since_check += work;
    if (work_since_check < kWorkPerClockCheck) return;
    work_since_check = 0;
    check_deadline();
  }

  interp::Memory& mem() {
    if (!memory) throw GuestTrap{"the module has no memory for the host to use"};
    return *memory;
  }

  // Every access by the host to guest memory goes through here. The addresses are 64 bits wide, so
  // a 32-bit pointer plus a 32-bit length cannot wrap: pointer 0xFFFFFFF0 with length 32 is judged
  // by its real end, past 4 GiB. The returned pointer is for immediate use, since memory that
  // grows may move.
  std::uint8_t* guest_bytes(std::uint64_t ptr, std::uint64_t len) {
    interp::Memory& m = mem();
    if (!m.IsValidAccess(ptr, 0, len)) throw GuestTrap{"out of bounds memory access by the host"};
    return m.UnsafeData() + ptr;
  }

  std::uint32_t read_u32(std::uint64_t ptr) {
    std::uint32_t v;
    std::memcpy(&v, guest_bytes(ptr, 4), 4);
    return v;
  }
  void write_u32(std::uint64_t ptr, std::uint32_t v) { std::memcpy(guest_bytes(ptr, 4), &v, 4); }
  void write_u64(std::uint64_t ptr, std::uint64_t v) { std::memcpy(guest_bytes(ptr, 8), &v, 8); }

  std::uint64_t new_block(std::string bytes) {
    // Compares with the room left instead of adding first, so the sum cannot overflow; arena_bytes
    // never exceeds the limit, so the subtraction cannot wrap. With 4 MiB left, a block of 5 MiB
    // traps and one of exactly 4 MiB fits.
    if (bytes.size() > kCallArenaBytes - arena_bytes) {
      throw GuestTrap{"the host blocks of this call would exceed 64 MiB"};
    }
    arena_bytes += bytes.size();
    blocks.push_back(std::move(bytes));
    // The size after the push is the handle, so the first block gets 1 and 0 never names a block.
    // An empty block uses no arena bytes but still gets a handle of its own.
    return blocks.size();
  }

  const std::string& block(std::uint64_t handle) {
    // Zero must be refused before the subtraction below, which would wrap to a huge index. The
    // reference returned holds only until the next new_block, which may move the strings.
    if (handle == 0 || handle > blocks.size()) {
      throw GuestTrap{"unknown host block handle " + std::to_string(handle)};
    }
    return blocks[handle - 1];
  }

  void add_debug(const std::uint8_t* data, std::size_t len) {
    // Text past the limit is dropped without an error. With 4000 bytes held and 200 arriving, the
    // room is 96, so 96 bytes are added and 104 are lost. The inner min keeps the unsigned
    // subtraction from wrapping.
    const std::size_t room = kDebugBytes - std::min(kDebugBytes, debug.size());
    debug.append(reinterpret_cast<const char*>(data), std::min(room, len));
  }
};

namespace {

// The interpreter does not bound its value stack (locals and operands of every frame), and does
// not let its user see it either. This reads its size through the one legal way C++ offers to
// name a private member, an explicit instantiation; it depends on wabt 1.0.32's Thread, which the
// build pins through Debian's package.
using ThreadValues = std::vector<interp::Value> interp::Thread::*;
// Declared at namespace scope because the friend definition below takes no arguments, so
// argument-dependent lookup could never find it.
ThreadValues thread_values();
template <ThreadValues Member>
struct ThreadValuesAccess {
  friend ThreadValues thread_values() { return Member; }
};
// Instantiating the template is what brings the body of thread_values() into being. Access checks
// do not apply to the arguments of an explicit instantiation, so the private member can be named
// here and nowhere else.
template struct ThreadValuesAccess<&interp::Thread::values_>;

using Callback = std::function<void(Instance::State&, const interp::Values&, interp::Values&)>;

std::uint32_t u32_arg(const interp::Values& params, std::size_t i) {
  return params[i].Get<std::uint32_t>();
}
std::uint64_t u64_arg(const interp::Values& params, std::size_t i) {
  return params[i].Get<std::uint64_t>();
}

// Wraps a body in what every host function except the ticks needs: the deadline checks, the sizing
// of the results and the conversion of exceptions. The lambda keeps the address of `state`, which
// must therefore stay where it is for as long as the module can be called.
interp::HostFunc::Ptr make_host(Instance::State& state, interp::FuncType type, Callback body) {
  auto* s = &state;
  const std::size_t result_count = type.results.size();
  return interp::HostFunc::New(
      state.store, type,
      [s, body = std::move(body), result_count](interp::Thread&, const interp::Values& params,
                                                interp::Values& results,
                                                interp::Trap::Ptr* out_trap) -> Result {
        // The interpreter learns of a failure through the trap and Result::Error, so no exception
        // may leave this lambda. The message put in the trap is the text that run() later hands
        // back.
        try {
          // A host function's own work (a copy of tens of mebibytes, a network fetch) is not
          // interrupted, but the guest goes no further past the deadline before or after it.
          s->check_deadline();
          // Bodies write straight to r[0], so the results must have their final size before the
          // body runs.
          results.resize(result_count);
          body(*s, params, results);
          s->check_deadline();
          return Result::Ok;
        } catch (const GuestTrap& trap) {
          *out_trap = interp::Trap::New(s->store, trap.message);
        } catch (const std::exception& e) {
          *out_trap = interp::Trap::New(s->store, std::string("host error: ") + e.what());
        } catch (...) {
          *out_trap = interp::Trap::New(s->store, "host error");
        }
        return Result::Error;
      });
}

interp::FuncType sig(std::vector<wabt::Type> params, std::vector<wabt::Type> results) {
  return interp::FuncType(std::move(params), std::move(results));
}

const wabt::Type I32 = wabt::Type::I32;
const wabt::Type I64 = wabt::Type::I64;

void set_errno(interp::Values& results, std::uint32_t value) {
  results[0] = interp::Value::Make(value);
}

// The ABI of module "kovrin".
bool abi_function(const std::string& name, interp::FuncType* type, Callback* body) {
  // Each branch gives the signature together with the body. link_imports compares that signature
  // with the one the module declares before binding, which is why the bodies can index their
  // parameters without checking the count.
  if (name == "input_length") {
    *type = sig({}, {I64});
    *body = [](Instance::State& s, const interp::Values&, interp::Values& r) {
      r[0] = interp::Value::Make(static_cast<std::uint64_t>(s.input.size()));
    };
  } else if (name == "input_read") {
    *type = sig({I32}, {});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values&) {
      // With empty input nothing is written and the pointer is not looked at, so even a module
      // without memory may make this call.
      if (s.input.empty()) return;
      std::memcpy(s.guest_bytes(u32_arg(p, 0), s.input.size()), s.input.data(), s.input.size());
    };
  } else if (name == "block_new") {
    *type = sig({I32, I32}, {I64});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      const std::uint32_t len = u32_arg(p, 1);
      const std::uint8_t* src = s.guest_bytes(u32_arg(p, 0), len);
      // The bytes are copied out of guest memory, so the guest may free or reuse its buffer at
      // once, as echo() in echo_plugin.c does after output_set. The copy counts towards the arena
      // until the call ends.
      r[0] = interp::Value::Make(s.new_block(std::string(reinterpret_cast<const char*>(src), len)));
    };
  } else if (name == "block_length") {
    *type = sig({I64}, {I64});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      r[0] = interp::Value::Make(static_cast<std::uint64_t>(s.block(u64_arg(p, 0)).size()));
    };
  } else if (name == "block_read") {
    *type = sig({I64, I32}, {});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values&) {
      const std::string& b = s.block(u64_arg(p, 0));
      if (b.empty()) return;
      std::memcpy(s.guest_bytes(u32_arg(p, 1), b.size()), b.data(), b.size());
    };
  } else if (name == "output_set") {
    *type = sig({I64}, {});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values&) {
      // Copies the block, so the handle stays usable. When a guest sets its output more than once,
      // the last one stands.
      s.output = s.block(u64_arg(p, 0));
      s.has_output = true;
    };
  } else if (name == "error_set") {
    *type = sig({I64}, {});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values&) {
      s.error = s.block(u64_arg(p, 0));
      s.has_error = true;
    };
  } else {
    return false;
  }
  return true;
}

// WASI preview1, as little as a C library needs: output to stdout and stderr goes to the call's
// bounded debug text, the environment and arguments are empty, no folder is opened, and every
// other function answers ENOSYS (bound in link_imports with the import's own type).
bool wasi_function(const std::string& name, interp::FuncType* type, Callback* body) {
  if (name == "fd_write") {
    *type = sig({I32, I32, I32, I32}, {I32});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      const std::uint32_t fd = u32_arg(p, 0);
      if (fd != 1 && fd != 2) return set_errno(r, kErrBadf);
      const std::uint32_t iovs = u32_arg(p, 1);
      const std::uint32_t count = u32_arg(p, 2);
      std::uint64_t written = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry of the list is 8 bytes, a buffer address and then a length. With iovs at
        // 1024, entry 2 has its address at 1040 and its length at 1044. The 64-bit sum keeps a
        // list near the end of the address space from wrapping to low memory.
        const std::uint64_t at = std::uint64_t{iovs} + std::uint64_t{i} * 8;
        const std::uint32_t buf = s.read_u32(at);
        const std::uint32_t len = s.read_u32(at + 4);
        s.add_debug(s.guest_bytes(buf, len), len);
        // Counts the full length even when the debug text had no room for it. A C library that saw
        // a short count would take it for a partial write and try again with the rest.
        written += len;
      }
      s.write_u32(u32_arg(p, 3), static_cast<std::uint32_t>(written));
      set_errno(r, kErrSuccess);
    };
  } else if (name == "environ_sizes_get" || name == "args_sizes_get") {
    *type = sig({I32, I32}, {I32});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      // Zero entries and zero bytes of text, so the matching environ_get or args_get has nothing
      // to store and only reports success.
      s.write_u32(u32_arg(p, 0), 0);
      s.write_u32(u32_arg(p, 1), 0);
      set_errno(r, kErrSuccess);
    };
  } else if (name == "environ_get" || name == "args_get") {
    *type = sig({I32, I32}, {I32});
    *body = [](Instance::State&, const interp::Values&, interp::Values& r) {
      set_errno(r, kErrSuccess);
    };
  } else if (name == "clock_time_get") {
    *type = sig({I32, I64, I32}, {I32});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      std::int64_t ns = 0;
      switch (u32_arg(p, 0)) {
        case 0:
          ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
          break;
        // WASI's monotonic clock and its two CPU-time clocks all read the steady clock here. The
        // precision the guest asks for, the second parameter, is not used.
        case 1:
        case 2:
        case 3:
          ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
          break;
        default:
          return set_errno(r, kErrInval);
      }
      s.write_u64(u32_arg(p, 2), static_cast<std::uint64_t>(ns));
      set_errno(r, kErrSuccess);
    };
  } else if (name == "random_get") {
    *type = sig({I32, I32}, {I32});
    *body = [](Instance::State& s, const interp::Values& p, interp::Values& r) {
      const std::uint32_t len = u32_arg(p, 1);
      std::uint8_t* dst = s.guest_bytes(u32_arg(p, 0), len);
      std::uint32_t done = 0;
      while (done < len) {
        // A mebibyte at a time, the deadline looked at between: 32 MiB take tens of
        // milliseconds.
        if (done > 0) s.check_deadline();
        // getrandom may give fewer bytes than asked, so the loop goes on from what has arrived. A
        // request of 2.5 MiB takes at least three rounds: 1 MiB, 1 MiB and half a mebibyte.
        const ssize_t got = getrandom(dst + done, std::min<std::uint32_t>(len - done, 1u << 20), 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          return set_errno(r, kErrFault);
        }
        done += static_cast<std::uint32_t>(got);
      }
      set_errno(r, kErrSuccess);
    };
  } else if (name == "proc_exit") {
    *type = sig({I32}, {});
    *body = [](Instance::State&, const interp::Values& p, interp::Values&) {
      // Any exit ends the call as a trap, even code 0, because proc_exit must not return to the
      // guest. The caller sees an interrupted call with this text.
      throw GuestTrap{"the plug-in exited with code " + std::to_string(u32_arg(p, 0))};
    };
  } else {
    return false;
  }
  return true;
}

// No folder is ever opened to a plug-in: the preopened-folder queries and every path function
// answer EBADF.
bool answers_ebadf(const std::string& name) {
  // WASI's C library looks for preopened folders from descriptor 3 upwards and takes EBADF as the
  // end of the list, so its start-up ends there quietly. Another errno could make it give up.
  return name == "fd_prestat_get" || name == "fd_prestat_dir_name" || name.rfind("path_", 0) == 0;
}

// A WASI function we do not offer, bound with the import's own type: it answers the given errno
// when its result is one i32, and zeros otherwise.
Callback errno_answer(std::uint32_t value) {
  return [value](Instance::State&, const interp::Values&, interp::Values& r) {
    // Every result is given a value first, whatever the import's own type declares, so the guest
    // never receives an unset one.
    for (interp::Value& v : r) v = interp::Value::Make(std::uint64_t{0});
    if (r.size() == 1) r[0] = interp::Value::Make(value);
  };
}

std::string import_name(const interp::ImportType& t) { return t.module + "." + t.name; }

bool same_sig(const interp::FuncType& a, const interp::FuncType& b) {
  return a.params == b.params && a.results == b.results;
}

// Binds every import or fails with a text. The references go into `imports` in the order the
// module lists them, because instantiation matches them by position; skipping one would shift all
// that follow.
bool link_imports(Instance::State& state, interp::RefVec* imports, std::string* error) {
  for (const interp::ImportDesc& desc : state.module->desc().imports) {
    const interp::ImportType& t = desc.type;
    if (t.type->kind != interp::ExternKind::Func) {
      *error = "unsupported import " + import_name(t) + ": only functions can be imported";
      return false;
    }
    const auto& wanted = *wabt::cast<interp::FuncType>(t.type.get());
    interp::FuncType type = sig({}, {});
    Callback body;
    bool found = false;
    if (t.module == kTickModule) {
      const bool bulk = t.name == kBulkTickName;
      std::uint32_t k = 0;
      while (!bulk && k < kWorkTicks && t.name != tick_name(k)) ++k;
      if (!bulk && k == kWorkTicks) {
        *error = "unknown import " + import_name(t);
        return false;
      }
      const interp::FuncType tick_type = bulk ? sig({I32}, {I32}) : sig({}, {});
      if (!same_sig(tick_type, wanted)) {
        *error = "import " + import_name(t) + " has the wrong signature";
        return false;
      }
      // The tick's number is the power of two it charges: tick 0 counts 1 unit and tick 5 counts
      // 32. The bulk tick leaves this value aside and works from its argument.
      const std::uint64_t work = std::uint64_t{1} << k;
      Instance::State* s = &state;
      interp::HostFunc::Ptr tick = interp::HostFunc::New(
          state.store, tick_type,
          [s, bulk, work](interp::Thread& thread, const interp::Values& params,
                          interp::Values& results, interp::Trap::Ptr* out_trap) -> Result {
            // Looked at on every tick, bulk or plain, so a guest that recurses without end is
            // stopped by a trap before the value stack eats the host's memory.
            if ((thread.*thread_values()).size() > kMaxStackValues) {
              *out_trap = interp::Trap::New(s->store, "value stack exhausted");
              return Result::Error;
            }
            try {
              if (bulk) {
                const std::uint64_t n = params[0].Get<std::uint32_t>();
                // The added 1 makes even a bulk operation of zero bytes cost something, so a loop
                // of empty ones still reaches the clock.
                s->charge((n >> kBulkBytesPerWorkShift) + 1);
                results.resize(1);
                // The byte count is handed back unchanged, so the guest code can go on using it as
                // its operand.
                results[0] = params[0];
              } else {
                s->charge(work);
              }
              return Result::Ok;
            } catch (const GuestTrap& trap) {
              *out_trap = interp::Trap::New(s->store, trap.message);
            }
            return Result::Error;
          });
      imports->push_back(tick.ref());
      state.host_funcs.push_back(std::move(tick));
      continue;
    } else if (t.module == kAbiModule) {
      found = abi_function(t.name, &type, &body);
    } else if (t.module == kWasiModule) {
      found = wasi_function(t.name, &type, &body);
      if (!found) {
        // Taking the import's own type makes the signature check below pass, so a module that
        // merely mentions an unsupported WASI function still loads and gets an errno if it calls
        // it.
        type = wanted;
        body = errno_answer(answers_ebadf(t.name) ? kErrBadf : kErrNosys);
        found = true;
      }
    } else if (t.module == kHostModule) {
      for (const HostFunction& f : state.host_functions) {
        if (f.name != t.name) continue;
        // The caller's functions take block handles only, one i64 for each parameter, and give
        // back one handle or nothing. With param_count 2 and a result, the import must be (i64,
        // i64) -> i64.
        type = interp::FuncType(
            std::vector<wabt::Type>(f.param_count, I64),
            f.has_result ? std::vector<wabt::Type>{I64} : std::vector<wabt::Type>{});
        const HostFunction* fn = &f;
        body = [fn](Instance::State& s, const interp::Values& p, interp::Values& r) {
          std::vector<std::string> args;
          args.reserve(p.size());
          // Every handle is resolved and copied before the host function runs, so an unknown
          // handle traps without any effect outside.
          for (std::size_t i = 0; i < p.size(); ++i) args.push_back(s.block(u64_arg(p, i)));
          HostReply reply = fn->call ? fn->call(args) : HostReply{false, {}, "not callable"};
          // A refusal by the host function ends the guest's whole call with the reply's error; the
          // guest cannot catch it and carry on.
          if (!reply.ok) throw GuestTrap{reply.error};
          if (fn->has_result) r[0] = interp::Value::Make(s.new_block(std::move(reply.result)));
        };
        found = true;
        break;
      }
    }
    if (!found) {
      *error = "unknown import " + import_name(t);
      return false;
    }
    if (!same_sig(type, wanted)) {
      *error = "import " + import_name(t) + " has the wrong signature";
      return false;
    }
    interp::HostFunc::Ptr func = make_host(state, type, std::move(body));
    imports->push_back(func.ref());
    state.host_funcs.push_back(std::move(func));
  }
  return true;
}

// Runs one function that takes nothing and returns nothing or one i32, under the deadline.
bool run(Instance::State& state, interp::Func& func, std::uint32_t* result, std::string* error) {
  interp::Values params;
  interp::Values results;
  interp::Trap::Ptr trap;
  Result r = func.Call(state.store, params, results, &trap);
  if (wabt::Failed(r)) {
    *error = trap ? trap->message() : std::string("the call failed");
    return false;
  }
  *result = results.size() == 1 ? results[0].Get<std::uint32_t>() : 0;
  return true;
}

bool callable_signature(const interp::FuncType& type) {
  return type.params.empty() &&
         (type.results.empty() || (type.results.size() == 1 && type.results[0] == I32));
}

// Gives the empty string on success and the reason otherwise. The load limit covers the rewriting
// and the reading of the module; code of the module itself runs under the limit for calls.
std::string instantiate(Instance::State& state, const std::vector<std::uint8_t>& bytes) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(state.limits.load_time_limit_ms);
  RewriteOutcome rewritten = rewrite_module_until(bytes, state.limits, deadline);
  if (!rewritten.ok) return rewritten.error;

  wabt::Errors errors;
  interp::ModuleDesc desc;
  wabt::ReadBinaryOptions options(state.store.features(), nullptr, false, true, false);
  if (wabt::Failed(interp::ReadBinaryInterp("plugin.wasm", rewritten.module.data(),
                                            rewritten.module.size(), options, &errors, &desc))) {
    return wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  }
  // The reader cannot be interrupted, so the time it took is judged once it is done, before
  // anything is linked.
  if (std::chrono::steady_clock::now() > deadline) return load_too_long(state.limits);
  state.module = interp::Module::New(state.store, std::move(desc));

  std::string error;
  interp::RefVec imports;
  if (!link_imports(state, &imports, &error)) return error;

  // The start function runs inside instantiation, under the same deadline as a call.
  state.begin_call({});
  interp::Trap::Ptr trap;
  state.instance = interp::Instance::Instantiate(state.store, state.module.ref(), imports, &trap);
  if (!state.instance) {
    state.end_call();
    return trap ? trap->message() : std::string("the module cannot be instantiated");
  }
  if (!state.instance->memories().empty()) {
    // Host functions reach the module's first memory. It has to be set before `_initialize` runs,
    // since that code may already call WASI functions that write to memory.
    state.memory = state.store.UnsafeGet<interp::Memory>(state.instance->memories()[0]);
  }

  const auto& export_descs = state.module->desc().exports;
  const interp::RefVec& export_refs = state.instance->exports();
  for (std::size_t i = 0; i < export_descs.size() && i < export_refs.size(); ++i) {
    ExportInfo info;
    info.name = export_descs[i].type.name;
    interp::Func::Ptr func;
    if (export_descs[i].type.type->kind == interp::ExternKind::Func) {
      info.is_function = true;
      const auto& ft = *wabt::cast<interp::FuncType>(export_descs[i].type.type.get());
      for (wabt::Type p : ft.params) info.params.push_back(kind_of(p));
      for (wabt::Type p : ft.results) info.results.push_back(kind_of(p));
      func = state.store.UnsafeGet<interp::Func>(export_refs[i]);
    }
    state.exports.push_back(std::move(info));
    // Pushed for every export, with a null pointer for a memory, table or global, so that one
    // index serves both vectors.
    state.export_funcs.push_back(std::move(func));
  }

  // A reactor module (a C library built for WASI) sets itself up in `_initialize`, once.
  for (std::size_t i = 0; i < state.exports.size(); ++i) {
    if (state.exports[i].name != "_initialize" || !state.export_funcs[i]) continue;
    const auto& ft = state.export_funcs[i]->type();
    if (!ft.params.empty() || !ft.results.empty())
      return "_initialize must take and return nothing";
    std::uint32_t ignored = 0;
    // Starts a fresh deadline, so time spent in the start function is not taken from the set-up.
    state.begin_call({});
    if (!run(state, *state.export_funcs[i], &ignored, &error)) {
      state.end_call();
      return "_initialize failed: " + error;
    }
  }
  state.end_call();
  // Frees the store's objects that nothing refers to any more; those held through the Ptr members
  // of the state stay.
  state.store.Collect();
  return {};
}

}  // namespace

Instance::Instance(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State type.
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::create(const std::vector<std::uint8_t>& bytes,
                                           const Limits& limits,
                                           std::vector<HostFunction> host_functions,
                                           std::string* error) {
  if (bytes.size() > kMaxModuleBytes) {
    if (error) *error = module_too_large(bytes.size());
    return nullptr;
  }
  try {
    // The state lives on the heap, so its address stays the same when the unique_ptr moves into
    // the Instance. The host callbacks rely on that.
    auto state = std::make_unique<State>();
    state->limits = limits;
    state->limits.memory_pages = std::min(limits.memory_pages, kMaxMemoryPages);
    // Must come before instantiate, which looks imports of module "env" up in this list and keeps
    // pointers into it.
    state->host_functions = std::move(host_functions);
    std::string failure = instantiate(*state, bytes);
    if (!failure.empty()) {
      while (!failure.empty() && failure.back() == '\n') failure.pop_back();
      if (error) *error = failure;
      return nullptr;
    }
    return std::unique_ptr<Instance>(new Instance(std::move(state)));
  } catch (const std::exception& e) {
    if (error) *error = std::string("the module cannot be loaded: ") + e.what();
  }
  return nullptr;
}

std::unique_ptr<Instance> Instance::create_from_descriptor(int fd, const Limits& limits,
                                                           std::vector<HostFunction> host_functions,
                                                           std::string* error) {
  // The file's size is judged before it is read, and nothing past the limit is read even when
  // the file grows meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = std::string("cannot read the module: ") + std::strerror(errno);
    return nullptr;
  }
  // Spares reading a file already known to be too large. A pipe or a growing file can report less
  // than it delivers, so the loop below checks again after each piece and holds at most one
  // buffer, 64 KiB, beyond the limit.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxModuleBytes) {
    if (error) *error = module_too_large(static_cast<std::uintmax_t>(st.st_size));
    return nullptr;
  }
  std::vector<std::uint8_t> bytes;
  char buf[65536];
  while (true) {
    // Reads from the descriptor's present position to its end. The descriptor is not closed on any
    // path; that stays with the caller.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = std::string("cannot read the module: ") + std::strerror(errno);
      return nullptr;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kMaxModuleBytes) {
      if (error) *error = module_too_large(bytes.size());
      return nullptr;
    }
  }
  return create(bytes, limits, std::move(host_functions), error);
}

const std::vector<ExportInfo>& Instance::exports() const { return state_->exports; }

CallOutcome Instance::call(const std::string& export_name, const std::string& input) {
  CallOutcome out;
  State& s = *state_;
  std::size_t index = s.exports.size();
  for (std::size_t i = 0; i < s.exports.size(); ++i) {
    if (s.exports[i].name == export_name) {
      index = i;
      break;
    }
  }
  // An export that exists but is not a function has a null entry and gets the same answer as a
  // missing name. These early returns come before begin_call, so there is nothing to release.
  if (index == s.exports.size() || !s.export_funcs[index]) {
    out.error = "the module exports no function " + export_name;
    return out;
  }
  if (!callable_signature(s.export_funcs[index]->type())) {
    out.error = "the export " + export_name + " must take nothing and return nothing or one i32";
    return out;
  }
  try {
    s.begin_call(input);
    std::uint32_t result = 0;
    std::string error;
    const bool ran = run(s, *s.export_funcs[index], &result, &error);
    // Copied before the outcome is judged, so what the plug-in printed is there for a failed call
    // as well.
    out.debug = s.debug;
    // The order decides which report wins: a trap, then an error the plug-in set, then a nonzero
    // result, and only then the output. The fail() export in echo_plugin.c sets an error and
    // returns 3, so the caller gets the "E-DEMO" text and not the number.
    if (!ran) {
      out.error = error;
      out.interrupted = true;
    } else if (s.has_error) {
      out.error = s.error.empty() ? std::string("the plug-in reported an error") : s.error;
    } else if (result != 0) {
      // Shown as a signed number, so a plug-in that returns -1 is reported as -1 and not as
      // 4294967295.
      out.error = "the plug-in returned " + std::to_string(static_cast<std::int32_t>(result));
    } else {
      out.ok = true;
      out.output = std::move(s.output);
    }
  } catch (const std::exception& e) {
    out.ok = false;
    out.interrupted = true;
    out.error = std::string("host error: ") + e.what();
  }
  // Reached after success, trap and exception alike, so the blocks and the input never outlive the
  // call.
  s.end_call();
  s.store.Collect();
  return out;
}

}  // namespace kovrin::wasm_runtime

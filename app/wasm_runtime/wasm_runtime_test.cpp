/*
 * Builds small WebAssembly modules, loads them through `Instance::create` and checks what each
 * call answers, so the tests see the runtime from the outside. Modules come from text through
 * `wat`, from the C plug-in's source, or byte by byte where the text tools would be too slow or
 * would not take them. `load` hands back null with the reason in the error string for tests of
 * refused modules, while `must_load` records a failure when a module that should load does not.
 * Guest exports mostly check themselves and return 0 or the number of the failed step, which the
 * runtime turns into the call's error text. Time limits are checked with wall-clock bounds on both
 * sides, so a very slow or loaded machine can move those results.
 */
#include "app/wasm_runtime/wasm_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/wasm_runtime/testing/wasm_build.hpp"

namespace kovrin::wasm_runtime {
namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() { return testing::wasm_scratch_dir(); }

std::vector<std::uint8_t> read_bytes(const fs::path& p) { return testing::read_module_bytes(p); }

// Builds a module from its text with Debian's wat2wasm.
std::vector<std::uint8_t> wat(const std::string& text) {
  std::string error;
  const fs::path out = testing::build_wat_module(text, &error);
  // A failed build is recorded without ending the test, and the caller gets no bytes. A test that
  // expects a null instance would still see one here, but it fails all the same because of the
  // recorded failure.
  if (out.empty()) {
    ADD_FAILURE() << error;
    return {};
  }
  return read_bytes(out);
}

// With the defaults a module gets 512 pages of memory, 5,000 ms per call and 20,000 ms for the
// load, and it can import nothing from "env". The outcome is not checked here, so tests of refused
// modules can look at both the null and the text.
std::unique_ptr<Instance> load(const std::vector<std::uint8_t>& bytes, std::string* error,
                               Limits limits = {}, std::vector<HostFunction> hosts = {}) {
  return Instance::create(bytes, limits, std::move(hosts), error);
}

std::unique_ptr<Instance> must_load(const std::string& text, Limits limits = {},
                                    std::vector<HostFunction> hosts = {}) {
  std::string error;
  auto instance = load(wat(text), &error, limits, std::move(hosts));
  // gtest's fatal assertions need a function that returns void, so the check here cannot stop the
  // test. Callers repeat it with ASSERT_NE before they use the pointer.
  EXPECT_NE(instance, nullptr) << error;
  return instance;
}

// The text format wants imports ahead of the module's own functions, memories, tables and globals,
// so this goes right after "(module " and further imports follow it directly. The names
// ($block_new and so on) are what the guest code in the tests calls.
const char* const kAbiImports = R"(
  (import "kovrin" "input_length" (func $input_length (result i64)))
  (import "kovrin" "input_read" (func $input_read (param i32)))
  (import "kovrin" "block_new" (func $block_new (param i32 i32) (result i64)))
  (import "kovrin" "block_length" (func $block_length (param i64) (result i64)))
  (import "kovrin" "block_read" (func $block_read (param i64 i32)))
  (import "kovrin" "output_set" (func $output_set (param i64)))
  (import "kovrin" "error_set" (func $error_set (param i64)))
)";

TEST(WasmRuntime, EndlessLoopTimesOutWithinTheLimitAndAFreshInstanceWorks) {
  // "spin" holds nothing but a branch back to the loop's own head, so the tick at that head is the
  // one place where the running loop can be stopped. "ok" hands back the four bytes of the data
  // segment, which shows that a call really ran.
  const std::string text = std::string("(module ") + kAbiImports + R"(
    (memory 1) (data (i32.const 0) "fine")
    (func (export "spin") (loop $l (br $l)))
    (func (export "ok") (result i32) (call $output_set (call $block_new (i32.const 0) (i32.const 4))) (i32.const 0))))";
  Limits limits;
  limits.time_limit_ms = 1000;
  auto spinning = must_load(text, limits);
  ASSERT_NE(spinning, nullptr);
  const auto start = std::chrono::steady_clock::now();
  CallOutcome out = spinning->call("spin", "");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("timeout"), std::string::npos) << out.error;
  // The lower bound shows that the call ran up to its limit instead of failing early for another
  // reason; the upper one leaves 100 ms for noticing the time and unwinding. The cast drops
  // fractions, so 1100.9 ms still counts as 1100.
  EXPECT_GE(elapsed, 1000);
  EXPECT_LE(elapsed, 1100);

  // Built after the time-out from the same text, so a limit or clock state left behind in the
  // process by the ended call would show here.
  auto fresh = must_load(text, limits);
  ASSERT_NE(fresh, nullptr);
  out = fresh->call("ok", "");
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.output, "fine");
  // The instance that timed out serves the next call too.
  EXPECT_TRUE(spinning->call("ok", "").ok);
}

// "(module <head> (func (export "run") <setup> <line> × count))": straight code, no loop.
std::string straight_module(const std::string& head, const std::string& setup,
                            const std::string& line, int count) {
  std::string text = "(module " + head + " (func (export \"run\") " + setup + "\n";
  // The lines add up to megabytes: the memory.fill line has 62 characters, so 100,000 of them with
  // their line ends take 6.3 MB. Reserving once avoids copying the text again each time it
  // outgrows its buffer; the 8 covers the closing brackets.
  text.reserve(text.size() + (line.size() + 1) * static_cast<std::size_t>(count) + 8);
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text + "))";
}

// The time limit holds whatever the code: long stretches without a loop, bulk memory and table
// instructions, host calls that copy tens of mebibytes, functions of a million instructions,
// branches that move a thousand values. Each case would run for minutes unchecked.
TEST(WasmRuntime, TheTimeLimitHoldsForStraightCodeBulkWorkAndHostCopies) {
  // 499,990 pairs of a constant and a drop make 999,980 instructions, just under
  // kMaxFunctionInstructions. A larger count would be refused at load and the time limit would
  // never be reached.
  const std::string big_function = [] {
    std::string body = "(func $big";
    for (int i = 0; i < 499990; ++i) body += " (drop (i32.const 0))";
    return body + ")";
  }();
  // Used both for the type $t and for the loop's parameters, which have to agree. A branch to a
  // loop carries the loop's parameters, not its results, so each turn of that case moves a
  // thousand values with a single instruction.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += " i32";
  std::string thousand_values;
  for (int i = 0; i < 1000; ++i) thousand_values += " (i32.const 0)";
  // The sizes go to the edge without trapping: 33,554,432 bytes are the whole of 512 pages, and
  // the copy moves the upper 16 MiB onto the lower 16 MiB, ending exactly at the end of memory.
  // The output_set case makes its block once, ahead of the repeated lines: a block of 32 MiB per
  // line would fill the 64 MiB arena after two and end the call with the arena's error instead of
  // the time limit.
  const struct {
    const char* name;
    std::string text;
    std::size_t input_bytes;
  } cases[] = {
      {"100,000 memory.fill of 32 MiB",
       straight_module("(memory 512)", "",
                       "(memory.fill (i32.const 0) (i32.const 0) (i32.const 33554432))", 100000),
       0},
      {"100,000 memory.copy of 16 MiB",
       straight_module("(memory 512)", "",
                       "(memory.copy (i32.const 0) (i32.const 16777216) (i32.const 16777216))",
                       100000),
       0},
      {"100,000 memory.init of a 1 MiB segment",
       straight_module("(memory 512) (data $d \"" + std::string(1048576, 'a') + "\")", "",
                       "(memory.init $d (i32.const 0) (i32.const 0) (i32.const 1048576))", 100000),
       0},
      {"100,000 table.fill of 65,536 entries",
       straight_module("(table 65536 funcref)", "",
                       "(table.fill 0 (i32.const 0) (ref.null func) (i32.const 65536))", 100000),
       0},
      {"100,000 output_set of a 32 MiB block",
       straight_module(std::string(kAbiImports) + " (memory 512)",
                       "(local $h i64) (local.set $h (call $block_new (i32.const 0) (i32.const "
                       "33554432)))",
                       "(call $output_set (local.get $h))", 100000),
       0},
      {"100,000 input_read of a 16 MiB input",
       straight_module(std::string(kAbiImports) + " (memory 512)", "",
                       "(call $input_read (i32.const 0))", 100000),
       std::size_t{16} << 20},
      {"100,000 random_get of 32 MiB",
       straight_module("(import \"wasi_snapshot_preview1\" \"random_get\" (func $random "
                       "(param i32 i32) (result i32))) (memory 512)",
                       "", "(drop (call $random (i32.const 0) (i32.const 33554432)))", 100000),
       0},
      {"a loop calling a function of a million instructions",
       "(module " + big_function + " (func (export \"run\") (loop $l (call $big) (br $l))))", 0},
      {"a loop whose branch carries a thousand values",
       "(module (type $t (func (param" + thousand + "))) (func (export \"run\")" + thousand_values +
           " (loop $l (type $t) (param" + thousand + ") (br $l))))",
       0},
  };
  Limits limits;
  limits.time_limit_ms = 1000;
  for (const auto& c : cases) {
    auto instance = must_load(c.text, limits);
    ASSERT_NE(instance, nullptr) << c.name;
    // Just the input_read case needs bytes here. They are made before the clock starts, so filling
    // 16 MiB does not count towards the measured time.
    const std::string input(c.input_bytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    CallOutcome out = instance->call("run", input);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    std::printf("[ measured ] %s: %lld ms\n", c.name, static_cast<long long>(elapsed));
    EXPECT_FALSE(out.ok) << c.name;
    // Compared whole, not searched for a part: a trap or an arena error would also leave ok false,
    // but with another text, and would mean the case no longer tests the limit.
    EXPECT_EQ(out.error, "timeout") << c.name;
    EXPECT_GE(elapsed, 1000) << c.name;
    // 300 ms of slack instead of the endless loop's 100, since a fill or copy of up to 32 MiB may
    // be under way when the limit passes. By the shared constants a fill of that size counts as
    // 33,554,432 >> 4 = 2,097,152 units of work, 32 times what may pass between two looks at the
    // clock.
    EXPECT_LE(elapsed, 1300) << c.name;
  }
}

// Appends `v` as an unsigned LEB128 number: seven bits per byte, lowest first, the top bit set on
// each byte but the last. 4000 becomes a0 1f, as 4000 = 31 * 128 + 32. The loop tests at its end
// so that 0 still gives one byte.
void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// A module of one exported function "run" of type () -> () whose body (after its locals) is
// `code`, with the types `types` (each a params count and a results count of i32) ahead of the
// function's own () -> (), which is the last type.
std::vector<std::uint8_t> module_of(const std::vector<std::pair<int, int>>& types,
                                    const std::vector<std::uint8_t>& code) {
  // The four magic bytes and version 1, which open a binary module. The sections added below have
  // to come in rising order of their ids: types 1, functions 3, exports 7, code 10.
  std::vector<std::uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  // The length goes ahead of the contents, and its own size varies with the value, so each section
  // is put together in a vector of its own before it is appended.
  auto section = [&](std::uint8_t id, const std::vector<std::uint8_t>& body) {
    m.push_back(id);
    put_leb(m, body.size());
    m.insert(m.end(), body.begin(), body.end());
  };
  std::vector<std::uint8_t> t;
  // One more than the caller's types, for the function's own () -> () appended after the loop.
  // Because that one comes last, type indices inside `code` count from 0 over the caller's list.
  put_leb(t, types.size() + 1);
  for (const auto& [params, results] : types) {
    // 0x60 opens a function type, then come the parameters and the results, each as a count
    // followed by that many 0x7f (i32). {0, 4000} gives 60 00 a0 1f and 4,000 bytes of 7f.
    t.push_back(0x60);
    put_leb(t, params);
    t.insert(t.end(), params, 0x7f);
    put_leb(t, results);
    t.insert(t.end(), results, 0x7f);
  }
  t.insert(t.end(), {0x60, 0x00, 0x00});
  section(1, t);
  std::vector<std::uint8_t> f = {1};
  // The index of the last type. With one type from the caller the function gets type 1, and with
  // none it gets type 0.
  put_leb(f, types.size());
  section(3, f);
  section(7, {1, 3, 'r', 'u', 'n', 0x00, 0x00});
  std::vector<std::uint8_t> body = {0};  // no locals
  // The caller's bytes go in as they are, so `code` has to finish with the 0x0b that ends the
  // function; nothing here adds it.
  body.insert(body.end(), code.begin(), code.end());
  std::vector<std::uint8_t> c = {1};
  // The size counts the byte for the locals too, which is why `body` is complete before its length
  // is written.
  put_leb(c, body.size());
  c.insert(c.end(), body.begin(), body.end());
  section(10, c);
  return m;
}

// The module that took minutes to check: one br_table of 4,000,000 targets into a block of
// 4,000 results (4 MB). Checked once per distinct label it loads in seconds, within the load's
// own limit, and runs.
TEST(WasmRuntime, AWideBrTableIsCheckedOncePerLabel) {
  // Checking the carried values for each target would come to 4,000,000 * 4,000 = 16 billion
  // checks. The table names a single label, so once per label leaves 4,000.
  constexpr int kValues = 4000;
  constexpr std::uint64_t kTargets = 4000000;
  // After 0x02 comes the block's type. 0x00 is the index of a type in the type section, which is
  // the way to give a block more than one result; 0x40 would mean a block without any.
  std::vector<std::uint8_t> code = {0x02, 0x00};  // block of type 0: () -> 4000 x i32
  for (int i = 0; i < kValues; ++i) code.insert(code.end(), {0x41, 0x00});
  code.insert(code.end(), {0x41, 0x00, 0x0e});  // index 0, br_table
  put_leb(code, kTargets);
  // The count written before leaves out the default, which follows the listed targets, hence one
  // byte more than kTargets. Label 0 is the innermost block, and leaving it hands on its 4,000
  // values.
  code.insert(code.end(), kTargets + 1, 0x00);  // every target and the default: the block
  code.push_back(0x0b);                         // end of the block
  // The branch leaves 4,000 values on the stack behind the block, while the function returns
  // nothing. Without exactly as many drops the module would not validate.
  code.insert(code.end(), kValues, 0x1a);       // drop them all
  code.push_back(0x0b);
  const std::vector<std::uint8_t> bytes = module_of({{0, kValues}}, code);
  // The 4,000,001 one-byte labels alone are more than this, so a smaller module would mean that
  // the table was not written in full.
  EXPECT_GT(bytes.size(), 4000000u);
  Limits limits;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  auto instance = load(bytes, &error, limits);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  std::printf("[ measured ] load of the br_table module: %lld ms\n",
              static_cast<long long>(elapsed));
  ASSERT_NE(instance, nullptr) << error;
  EXPECT_LT(elapsed, limits.load_time_limit_ms);
  CallOutcome out = instance->call("run", "");
  EXPECT_TRUE(out.ok) << out.error;
}

// A spread br_table still branches where the original did, with the values it carried in
// their order: 10,000 targets over three labels of 2,000 values each (checking it as it stands
// would pass the module's limit), the index from the input.
TEST(WasmRuntime, ASpreadBrTableBranchesAsBefore) {
  constexpr int kValues = 2000;
  std::string params;
  for (int i = 0; i < kValues; ++i) params += " i32";
  std::string sum = "(func $sum (param" + params + ") (result i32) (i32.const 0)";
  std::string values;
  // The sum of the squares from 1 to 2000 is 2,668,667,000, which fits 32 unsigned bits but not
  // 31, hence the unsigned type.
  std::uint32_t weighted = 0;  // what $sum makes of the values 1 … 2000, in 32 bits
  for (int i = 0; i < kValues; ++i) {
    // Each value is multiplied by its position, so the order counts as well as the set: 1 and 2 in
    // their places add 1 + 4 = 5, but swapped they add 2 + 2 = 4. A plain sum would miss values
    // that arrive in the wrong order.
    sum += " (i32.add (i32.mul (local.get " + std::to_string(i) + ") (i32.const " +
           std::to_string(i + 1) + ")))";
    values += " (i32.const " + std::to_string(i + 1) + ")";
    weighted += static_cast<std::uint32_t>(i + 1) * static_cast<std::uint32_t>(i + 1);
  }
  sum += ")";
  std::string targets;
  // Target i goes to $a, $b or $c by i % 3, so neighbouring entries differ and each label is named
  // more than 3,000 times.
  for (int i = 0; i < 10000; ++i) targets += std::string(" $") + "abc"[i % 3];
  // A branch to $a, $b or $c leaves that block with the 2,000 values on the stack, where $sum
  // takes them. The arm then adds 1000, 2000 or 3000 to show which label was reached. The first
  // two arms jump to $out, as they would otherwise run on into the next arm; the last one simply
  // falls out of it.
  auto instance =
      must_load(std::string("(module ") + kAbiImports + " (memory 1) (type $r (func (result" +
                params + "))) " + sum + R"(
    (func (export "run") (result i32) (local $r i32)
      (block $out
        (block $c (type $r)
          (block $b (type $r)
            (block $a (type $r) )" +
                values + R"( (i32.wrap_i64 (call $input_length)) (br_table)" + targets + R"( $c))
            (local.set $r (i32.add (call $sum) (i32.const 1000)))
            (br $out))
          (local.set $r (i32.add (call $sum) (i32.const 2000)))
          (br $out))
        (local.set $r (i32.add (call $sum) (i32.const 3000))))
      (i32.store (i32.const 0) (local.get $r))
      (call $output_set (call $block_new (i32.const 0) (i32.const 4)))
      (i32.const 0))))");
  ASSERT_NE(instance, nullptr);
  // The index is the length of the input. 4 % 3 = 1 leads to $b and 9999 % 3 = 0 to $a, the last
  // listed target. 10000 is the first index past the table and 20000 lies far past it; both take
  // the default, $c.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 1000}, {1, 2000}, {2, 3000}, {4, 2000}, {9999, 1000}, {10000, 3000}, {20000, 3000}};
  for (const auto& [index, label] : cases) {
    CallOutcome out = instance->call("run", std::string(index, 'x'));
    ASSERT_TRUE(out.ok) << index << ": " << out.error;
    ASSERT_EQ(out.output.size(), 4u) << index;
    std::uint32_t got = 0;
    std::memcpy(&got, out.output.data(), 4);
    // A wrong label shows as a difference of one or two thousand, while lost or reordered values
    // change the weighted part.
    EXPECT_EQ(got, weighted + label) << index;
  }
}

// Loading has a limit of its own: a module that takes longer to read, check and rewrite than
// the load's limit is refused, whatever its size.
TEST(WasmRuntime, ALoadPastItsTimeLimitIsRefused) {
  // 100,000 instructions with small operands: far below the size limit and quick to run, yet more
  // than can be read, checked and rewritten in a millisecond.
  const std::vector<std::uint8_t> bytes = wat(straight_module(
      "(memory 512)", "", "(memory.fill (i32.const 0) (i32.const 0) (i32.const 8))", 100000));
  // Without bytes the load would fail for another reason, and the comparison of the text below
  // would only confuse.
  ASSERT_FALSE(bytes.empty());
  std::string error;
  Limits quick;
  quick.load_time_limit_ms = 1;
  EXPECT_EQ(load(bytes, &error, quick), nullptr);
  EXPECT_EQ(error, "loading the module took longer than 1 ms");
  // The same bytes load under the default limits, so the refusal above came from the limit and not
  // from the module.
  EXPECT_NE(load(bytes, &error), nullptr) << error;
}

// Checks that spreading cannot make cheap (400,000 branches that each carry 4,000 values)
// are refused at once, before the validator starts on them.
TEST(WasmRuntime, AModuleWhoseChecksWouldTakeTooLongIsRefusedAtOnce) {
  constexpr int kValues = 4000;
  std::vector<std::uint8_t> code = {0x02, 0x00};
  for (int i = 0; i < kValues; ++i) code.insert(code.end(), {0x41, 0x00});
  // Each br_if pops its constant 0 and leaves the 4,000 values where they are, so the next one has
  // them to check again: 400,000 * 4,000 = 1.6 billion checks. These are separate instructions,
  // not targets of one table, so checking once per label saves nothing here.
  for (int i = 0; i < 400000; ++i) code.insert(code.end(), {0x41, 0x00, 0x0d, 0x00});  // br_if 0
  code.push_back(0x0b);
  code.insert(code.end(), kValues, 0x1a);
  code.push_back(0x0b);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load(module_of({{0, kValues}}, code), &error), nullptr);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // Just the beginning is compared, as the rest of the sentence depends on the estimate made for
  // this module.
  EXPECT_TRUE(error.starts_with("checking the module would take ")) << error;
  // Far below the 20,000 ms the load may take, which tells a refusal worked out ahead from one by
  // a passed deadline.
  EXPECT_LT(elapsed, 3000);
}

// A start function runs while the module is being instantiated, before the caller holds an
// instance. It counts against time_limit_ms, not the load's limit, so 200 ms are enough here, and
// `create` reports the time-out through null and the error text.
TEST(WasmRuntime, EndlessStartFunctionTimesOutInsteadOfHangingTheLoad) {
  Limits limits;
  limits.time_limit_ms = 200;
  std::string error;
  auto instance = load(wat(R"((module (func $s (loop $l (br $l))) (start $s)))"), &error, limits);
  EXPECT_EQ(instance, nullptr);
  EXPECT_NE(error.find("timeout"), std::string::npos) << error;
}

// Whether a failed call came back by itself: a plug-in's own error or result leaves its
// instance whole; a trap, the time limit or a host function's error stop it halfway.
TEST(WasmRuntime, AFailedCallSaysWhetherItWasInterrupted) {
  Limits limits;
  limits.time_limit_ms = 200;
  // Takes no arguments and declares no result. Its failing reply ends the guest's call from the
  // inside, which is the "host" case below.
  HostFunction refuse{"refuse", 0, false, [](const std::vector<std::string>&) {
                        return HostReply{false, "", "refused"};
                      }};
  auto instance = must_load(std::string("(module ") + kAbiImports + R"(
    (import "env" "refuse" (func $refuse))
    (memory 1) (data (i32.const 0) "mine")
    (func (export "own_error") (result i32)
      (call $error_set (call $block_new (i32.const 0) (i32.const 4))) (i32.const 0))
    (func (export "nonzero") (result i32) (i32.const 3))
    (func (export "trap") unreachable)
    (func (export "spin") (loop $l (br $l)))
    (func (export "host") (call $refuse))))",
                            limits, {refuse});
  ASSERT_NE(instance, nullptr);
  // The first two return normally and fail through what they report; the other three are cut off
  // in the middle. They share one instance, so "spin" and "host" also show that a call can follow
  // one that was interrupted.
  const std::pair<const char*, bool> cases[] = {
      {"own_error", false}, {"nonzero", false}, {"trap", true}, {"spin", true}, {"host", true}};
  for (const auto& [name, interrupted] : cases) {
    CallOutcome out = instance->call(name, "");
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.interrupted, interrupted) << name << ": " << out.error;
  }
}

// A module of exactly 32 MiB loads; one byte more is refused from bytes and from a file alike.
TEST(WasmRuntime, AModuleLargerThan32MiBIsRefused) {
  std::vector<std::uint8_t> base = wat(R"((module (func (export "f"))))");
  ASSERT_FALSE(base.empty());
  // Brings the module to exactly `size` bytes. Custom sections may hold arbitrary bytes after
  // their name and do not affect what the module does, so just the length changes.
  auto padded = [&](std::size_t size) {
    // A custom section named "x" fills the rest; its size is written as a 5-byte LEB.
    std::vector<std::uint8_t> bytes = base;
    // The 6 are the section's id and the five bytes of its length, which the length itself does
    // not count. For a base of 40 bytes and a size of 100 the payload is 54: 40 + 1 + 5 + 54 =
    // 100. The name's length byte, the "x" and the zeros are all part of the payload.
    const std::size_t payload = size - bytes.size() - 6;
    bytes.push_back(0);
    // The number is stretched to five bytes by setting the continuation bit on the first four,
    // even where fewer would do. With the natural length, the header's size would depend on the
    // payload and the payload on the header's size.
    for (int i = 0; i < 5; ++i) {
      const auto part = static_cast<std::uint8_t>((payload >> (7 * i)) & 0x7f);
      bytes.push_back(i < 4 ? part | 0x80 : part);
    }
    bytes.push_back(1);
    bytes.push_back('x');
    // The zeros make up what is left of the payload; a vector that ended anywhere else would
    // contradict the length written above.
    bytes.resize(size, 0);
    return bytes;
  };
  std::string error;
  // The limit is inclusive: 33,554,432 bytes still load.
  EXPECT_NE(load(padded(kMaxModuleBytes), &error), nullptr) << error;
  const std::vector<std::uint8_t> over = padded(kMaxModuleBytes + 1);
  EXPECT_EQ(load(over, &error), nullptr);
  EXPECT_EQ(error, "the module is 33554433 bytes, above the limit of 33554432 bytes");
  const fs::path file = scratch_dir() / "over.wasm";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading below.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(over.data()), static_cast<std::streamsize>(over.size()));
  // Both ways of loading give the same text, so what the first one left has to go before the
  // second is checked.
  error.clear();
  // The module is read from where the descriptor stands, which after opening is the start of the
  // file. The descriptor stays the test's own and is closed here after the load.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Instance::create_from_descriptor(fd, {}, {}, &error), nullptr);
  ::close(fd);
  EXPECT_EQ(error, "the module is 33554433 bytes, above the limit of 33554432 bytes");
  fs::remove(file);
}

// 513 pages is the first size above the cap and 512 the last one allowed, so both sides of the
// edge are covered. The error has to name the size the module asked for.
TEST(WasmRuntime, MemoryAboveTheCapIsRefusedAtLoad) {
  std::string error;
  EXPECT_EQ(load(wat("(module (memory 513))"), &error), nullptr);
  EXPECT_NE(error.find("513"), std::string::npos) << error;
  EXPECT_NE(load(wat("(module (memory 512))"), &error), nullptr) << error;
}

// The text looked for gives the reason, so an error that merely named env.memory as an unknown
// import would not pass.
TEST(WasmRuntime, ImportedMemoryIsRefused) {
  std::string error;
  EXPECT_EQ(load(wat(R"((module (import "env" "memory" (memory 1))))"), &error), nullptr);
  EXPECT_NE(error.find("imports its memory"), std::string::npos) << error;
}

TEST(WasmRuntime, MemoryGrowPastTheCapReturnsMinusOne) {
  // Whatever maximum the module declares (none, above the cap), growth stops at 512 pages.
  for (const char* memory : {"(memory 1)", "(memory 1 1000)", "(memory 1 65536)"}) {
    // Growing by 511 from one page answers the old size, 1, and reaches the cap. One more page is
    // answered with -1, and the size must still be 512 after that. Each step returns a number of
    // its own, so a failure reads "the plug-in returned 2" and points to the step.
    auto instance = must_load(std::string("(module ") + memory + R"(
      (func (export "grow") (result i32)
        (if (i32.ne (memory.grow (i32.const 511)) (i32.const 1)) (then (return (i32.const 1))))
        (if (i32.ne (memory.grow (i32.const 1)) (i32.const -1)) (then (return (i32.const 2))))
        (if (i32.ne (memory.size) (i32.const 512)) (then (return (i32.const 3))))
        (i32.const 0))))");
    ASSERT_NE(instance, nullptr) << memory;
    CallOutcome out = instance->call("grow", "");
    EXPECT_TRUE(out.ok) << memory << ": " << out.error;
  }
}

TEST(WasmRuntime, TablesAreCapped) {
  std::string error;
  std::string tables;
  // Each table alone is exactly at the entry cap, so it is their number, 17, that gets the module
  // refused. The module after it has a single table, too large by itself.
  for (int i = 0; i < 17; ++i) tables += "(table 65536 funcref)";
  EXPECT_EQ(load(wat("(module " + tables + ")"), &error), nullptr);
  EXPECT_NE(error.find("17 tables"), std::string::npos) << error;
  EXPECT_EQ(load(wat("(module (table 70000 funcref))"), &error), nullptr);
  EXPECT_NE(error.find("70000"), std::string::npos) << error;
  // Grows from 1 by 65,535 entries to the cap of 65,536, which answers the old size, and then by
  // one more, which must answer -1 without trapping.
  auto instance = must_load(R"((module (table 1 funcref)
    (func (export "grow") (result i32)
      (if (i32.ne (table.grow 0 (ref.null func) (i32.const 65535)) (i32.const 1))
        (then (return (i32.const 1))))
      (if (i32.ne (table.grow 0 (ref.null func) (i32.const 1)) (i32.const -1))
        (then (return (i32.const 2))))
      (i32.const 0))))");
  ASSERT_NE(instance, nullptr);
  CallOutcome out = instance->call("grow", "");
  EXPECT_TRUE(out.ok) << out.error;
}

// The recursion has no way out, so it must end at a limit of the interpreter. The text is searched
// for "exhausted" alone, whichever stack gives out first. The second call shows that the frames of
// the failed one do not get in the way of the next.
TEST(WasmRuntime, UnboundedRecursionTrapsAndTheHostLives) {
  auto instance = must_load(R"((module
    (func $down (param i32) (call $down (i32.add (local.get 0) (i32.const 1))))
    (func (export "deep") (call $down (i32.const 0)))
    (func (export "fine"))))");
  ASSERT_NE(instance, nullptr);
  CallOutcome out = instance->call("deep", "");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("exhausted"), std::string::npos) << out.error;
  EXPECT_TRUE(instance->call("fine", "").ok);
}

// One function of `locals` i32 locals that calls itself without end, written byte by byte.
std::vector<std::uint8_t> recursion_with_locals(std::uint32_t locals) {
  auto leb = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(static_cast<std::uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
  };
  // Locals are written in groups of a count and a type, here a single group. Hundreds of millions
  // of them therefore cost four bytes of count, and the module's size says nothing about the frame
  // it asks for.
  std::vector<std::uint8_t> body = {0x01};
  leb(body, locals);
  body.insert(body.end(), {0x7f, 0x10, 0x00, 0x0b});  // i32; call 0; end
  std::vector<std::uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00,
                                 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,  // type () -> ()
                                 0x03, 0x02, 0x01, 0x00,                    // one function
                                 0x07, 0x05, 0x01, 0x01, 'f',  0x00, 0x00,  // export "f"
                                 0x0a};
  std::vector<std::uint8_t> code = {0x01};
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  // The section id 0x0a already stands at the end of `m`, so its length and contents follow
  // directly.
  leb(m, code.size());
  m.insert(m.end(), code.begin(), code.end());
  return m;
}

TEST(WasmRuntime, TheInterpretersStackCannotGrowPastItsBound) {
  // The interpreter keeps locals on a host-side stack that it does not bound itself: 1,600
  // frames of 40,000 locals would take about 1 GiB of host memory outside the memory cap.
  std::string error;
  // 40,000 locals are within kMaxLocals, so the module loads and the bound has to hold while it
  // runs. The stack may hold 1,048,576 values, which is passed at about the 27th frame.
  auto instance = load(recursion_with_locals(40'000), &error);
  ASSERT_NE(instance, nullptr) << error;
  CallOutcome out = instance->call("f", "");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("value stack exhausted"), std::string::npos) << out.error;
  // A second run on the same instance must end in the same way, not crash or report something
  // else.
  EXPECT_TRUE(instance->call("f", "").error.find("value stack exhausted") != std::string::npos);
  // A function with more locals than any frame may hold is refused at load.
  EXPECT_EQ(load(recursion_with_locals(200'000'000), &error), nullptr);
  EXPECT_NE(error.find("locals"), std::string::npos) << error;
}

TEST(WasmRuntime, TrapsBecomeErrorTexts) {
  auto instance = must_load(R"((module (memory 1)
    (func (export "unreachable") unreachable)
    (func (export "oob") (drop (i32.load (i32.const 70000))))
    (func (export "div") (result i32) (i32.div_s (i32.const 1) (i32.const 0)))
    (func (export "takes") (param i32))))");
  ASSERT_NE(instance, nullptr);
  // The first three trap while they run: 70000 lies past the single page of 65,536 bytes. The last
  // two concern the export itself, one having a parameter and the other not being there. One
  // instance serves them all, so a trap must not spoil the calls after it.
  const std::pair<const char*, const char*> cases[] = {
      {"unreachable", "unreachable"}, {"oob", "out of bounds"},         {"div", "divide by zero"},
      {"takes", "must take nothing"}, {"absent", "no function absent"},
  };
  for (const auto& [name, text] : cases) {
    CallOutcome out = instance->call(name, "");
    EXPECT_FALSE(out.ok) << name;
    EXPECT_NE(out.error.find(text), std::string::npos) << name << ": " << out.error;
  }
}

TEST(WasmRuntime, AnUnknownImportIsALinkErrorNamingIt) {
  std::string error;
  EXPECT_EQ(load(wat(R"((module (import "env" "nope" (func))))"), &error), nullptr);
  EXPECT_NE(error.find("env.nope"), std::string::npos) << error;
  // The name exists in the ABI, but it returns an i64 and this import asks for an i32. Such a
  // mismatch must be named like an unknown import, or a plug-in's author could not tell which line
  // to correct.
  EXPECT_EQ(load(wat(R"((module (import "kovrin" "input_length" (func (result i32)))))"), &error),
            nullptr);
  EXPECT_NE(error.find("kovrin.input_length"), std::string::npos) << error;
}

TEST(WasmRuntime, InvalidModulesAreRefusedWithText) {
  std::string error;
  // Seven of the header's eight bytes, so the version is cut short. Just the presence of a text is
  // asked for; the next case has four bytes with the wrong start and must mention the magic
  // number.
  EXPECT_EQ(load({0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(load({'M', 'Z', 0, 0}, &error), nullptr);
  EXPECT_NE(error.find("magic"), std::string::npos) << error;
}

TEST(WasmRuntime, WasiFoldersAreClosedAndUnknownFunctionsAnswerEnosys) {
  // Each of the first three exports returns 0 when WASI gave the expected error number and 1
  // otherwise. Descriptor 3 is where a program's preopened folders would begin; path_open and
  // fd_prestat_get must answer 8 (badf) for it, and sock_accept 52 (nosys). A module may thus
  // import functions the runtime does not offer and still link.
  auto instance = must_load(R"((module
    (import "wasi_snapshot_preview1" "path_open"
      (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "sock_accept" (func $accept (param i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (memory 1)
    (func (export "open") (result i32)
      (call $path_open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 0)
                       (i64.const 0) (i64.const 0) (i32.const 0) (i32.const 0))
      (i32.const 8) (i32.ne))
    (func (export "prestat") (result i32) (i32.ne (call $prestat (i32.const 3) (i32.const 0)) (i32.const 8)))
    (func (export "accept") (result i32)
      (i32.ne (call $accept (i32.const 0) (i32.const 0) (i32.const 0)) (i32.const 52)))
    (func (export "exit") (call $exit (i32.const 7)))))");
  ASSERT_NE(instance, nullptr);
  for (const char* name : {"open", "prestat", "accept"}) {
    CallOutcome out = instance->call(name, "");
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
  }
  // proc_exit asks to end the process, but it must end this call alone, with the code in the error
  // text.
  CallOutcome out = instance->call("exit", "");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("exited with code 7"), std::string::npos) << out.error;
}

TEST(WasmRuntime, WasiEnvironmentIsEmptyAndClockAndRandomWork) {
  // Memory starts with eight bytes of ff, so a zero found there was written by the host and was
  // not there before. Of the 64 random bytes the first 16 are looked at; real random data would be
  // all zero with a chance of 1 in 2^128. Each failed step returns its own number.
  auto instance = must_load(R"((module
    (import "wasi_snapshot_preview1" "environ_sizes_get" (func $env (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "args_sizes_get" (func $args (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
    (import "wasi_snapshot_preview1" "random_get" (func $random (param i32 i32) (result i32)))
    (memory 1) (data (i32.const 0) "\ff\ff\ff\ff\ff\ff\ff\ff")
    (func (export "check") (result i32)
      (if (call $env (i32.const 0) (i32.const 4)) (then (return (i32.const 1))))
      (if (i32.load (i32.const 0)) (then (return (i32.const 2))))
      (if (call $args (i32.const 0) (i32.const 4)) (then (return (i32.const 3))))
      (if (i32.load (i32.const 4)) (then (return (i32.const 4))))
      (if (call $clock (i32.const 0) (i64.const 1) (i32.const 16)) (then (return (i32.const 5))))
      ;; after 2020-01-01 in nanoseconds
      (if (i64.lt_u (i64.load (i32.const 16)) (i64.const 1577836800000000000)) (then (return (i32.const 6))))
      (if (call $random (i32.const 32) (i32.const 64)) (then (return (i32.const 7))))
      (if (i64.eqz (i64.or (i64.load (i32.const 32)) (i64.load (i32.const 40)))) (then (return (i32.const 8))))
      (i32.const 0))))");
  ASSERT_NE(instance, nullptr);
  CallOutcome out = instance->call("check", "");
  EXPECT_TRUE(out.ok) << out.error;
}

TEST(WasmRuntime, HostBlocksPast64MiBFailThatCallOnly) {
  // Each call allocates `count` blocks of 64 KiB; 1024 of them are exactly 64 MiB.
  auto instance = must_load(std::string("(module ") + kAbiImports + R"(
    (memory 1)
    (func $alloc (param $count i32) (result i32) (local $h i64)
      (block $done (loop $l
        (br_if $done (i32.eqz (local.get $count)))
        (local.set $h (call $block_new (i32.const 0) (i32.const 65536)))
        (local.set $count (i32.sub (local.get $count) (i32.const 1)))
        (br $l)))
      (call $output_set (local.get $h))
      (i32.const 0))
    (func (export "all") (result i32) (call $alloc (i32.const 1024)))
    (func (export "over") (result i32) (call $alloc (i32.const 1025)))))");
  ASSERT_NE(instance, nullptr);
  // Runs before the good calls, so these also show that a call that failed on a full arena leaves
  // nothing behind in it.
  CallOutcome out = instance->call("over", "");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("64 MiB"), std::string::npos) << out.error;
  // The arena is emptied after every call: the full 64 MiB is there again, call after call.
  for (int i = 0; i < 3; ++i) {
    out = instance->call("all", "");
    EXPECT_TRUE(out.ok) << i << ": " << out.error;
    EXPECT_EQ(out.output.size(), 65536u);
  }
}

TEST(WasmRuntime, InputBlocksAndHostFunctionsPassText) {
  std::vector<HostFunction> hosts;
  // The vector has one text for each declared parameter, already read from its block. The text in
  // the reply goes back to the guest as the handle of a new block, since has_result is true.
  HostFunction upper{"upper", 1, true, [](const std::vector<std::string>& args) {
                       std::string s = args.at(0);
                       for (char& c : s) c = static_cast<char>(std::toupper(c));
                       return HostReply{true, s, {}};
                     }};
  // Two parameters and no result. The error text becomes the error of the whole call, and both
  // arguments are in it to show that they arrive in order.
  HostFunction refuse{"refuse", 2, false, [](const std::vector<std::string>& args) {
                        return HostReply{false, {}, "E-TEST: refused " + args.at(0) + args.at(1)};
                      }};
  hosts.push_back(upper);
  hosts.push_back(refuse);
  // $input copies the call's input into guest memory and makes a block of it, so calling it twice
  // gives two handles with the same text. "shout" takes the host's reply through guest memory once
  // more. "oob_read" asks for the input at 65535, the last byte of the single page.
  const std::string text = std::string("(module ") + kAbiImports + R"(
    (import "env" "upper" (func $upper (param i64) (result i64)))
    (import "env" "refuse" (func $refuse (param i64 i64)))
    (memory 1)
    (func $input (result i64)
      (call $input_read (i32.const 0))
      (call $block_new (i32.const 0) (i32.wrap_i64 (call $input_length))))
    (func (export "shout") (result i32) (local $h i64)
      (local.set $h (call $upper (call $input)))
      ;; through guest memory and back, to use block_length and block_read
      (call $block_read (local.get $h) (i32.const 1000))
      (call $output_set (call $block_new (i32.const 1000) (i32.wrap_i64 (call $block_length (local.get $h)))))
      (i32.const 0))
    (func (export "refuse") (result i32) (call $refuse (call $input) (call $input)) (i32.const 0))
    (func (export "bad_handle") (result i32) (call $output_set (i64.const 99)) (i32.const 0))
    (func (export "oob_read") (result i32) (call $input_read (i32.const 65535)) (i32.const 0))
    (func (export "set_error") (result i32)
      (call $error_set (call $input)) (i32.const 0))
    (func (export "nonzero") (result i32) (i32.const -2))))";
  auto instance = must_load(text, {}, hosts);
  ASSERT_NE(instance, nullptr);

  CallOutcome out = instance->call("shout", "héllo");
  EXPECT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.output, "HéLLO");

  out = instance->call("refuse", "ab");
  EXPECT_FALSE(out.ok);
  // Both arguments were made from the input "ab", and the host function joined them.
  EXPECT_EQ(out.error, "E-TEST: refused abab");

  // Handles are numbered from 1 as blocks are made, and this call makes none, so 99 names nothing.
  out = instance->call("bad_handle", "");
  EXPECT_NE(out.error.find("unknown host block handle 99"), std::string::npos) << out.error;
  // Two bytes of input at address 65535: the first would still fit, the second lies past the end
  // of memory. With an input of one byte the read would be in bounds.
  out = instance->call("oob_read", "xy");
  EXPECT_NE(out.error.find("out of bounds"), std::string::npos) << out.error;
  out = instance->call("set_error", "E-DEMO: said so");
  // "set_error" returns 0, so the text it set is enough by itself to fail the call.
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "E-DEMO: said so");
  out = instance->call("nonzero", "");
  EXPECT_FALSE(out.ok);
  // The result is shown as a signed number; read as unsigned it would be 4294967294.
  EXPECT_EQ(out.error, "the plug-in returned -2");

  // A host function whose import has another signature than the one bound does not link.
  std::string error;
  EXPECT_EQ(load(wat(R"((module (import "env" "upper" (func (param i32) (result i64)))))"), &error,
                 {}, hosts),
            nullptr);
  EXPECT_NE(error.find("env.upper"), std::string::npos) << error;
}

// Exports are listed in the module's own order, those that are not functions included, so the
// exported memory comes first and can be told apart by is_function. Code that looks for something
// to call has to check that flag.
TEST(WasmRuntime, ExportsAreListedWithSignatures) {
  auto instance = must_load(R"((module (memory (export "memory") 1)
    (func (export "a") (param i32 i64) (result f64) (f64.const 0))
    (func (export "b"))))");
  ASSERT_NE(instance, nullptr);
  const auto& exports = instance->exports();
  ASSERT_EQ(exports.size(), 3u);
  EXPECT_EQ(exports[0].name, "memory");
  EXPECT_FALSE(exports[0].is_function);
  EXPECT_EQ(exports[1].name, "a");
  EXPECT_EQ(exports[1].params, (std::vector<ValueKind>{ValueKind::i32, ValueKind::i64}));
  EXPECT_EQ(exports[1].results, (std::vector<ValueKind>{ValueKind::f64}));
  EXPECT_TRUE(exports[2].is_function);
  EXPECT_TRUE(exports[2].params.empty());
}

TEST(WasmRuntime, InitializeRunsOnceWhenExported) {
  // "runs" returns 0 exactly when the counter stands at 1. It would fail if `_initialize` had not
  // run, and the second call would fail if it ran again before each call. The global also has to
  // keep its value between calls.
  auto instance = must_load(std::string("(module ") + kAbiImports + R"(
    (memory 1) (global $runs (mut i32) (i32.const 0))
    (func (export "_initialize") (global.set $runs (i32.add (global.get $runs) (i32.const 1))))
    (func (export "runs") (result i32) (global.get $runs) (i32.const 1) (i32.ne))))");
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(instance->call("runs", "").ok);
  EXPECT_TRUE(instance->call("runs", "").ok);
}

TEST(WasmRuntime, FunctionIndicesSurviveTheRewrite) {
  // Calls, tables, ref.func in globals and element segments, exports and the start function
  // all name functions by index, which the added tick import moves.
  auto instance = must_load(R"((module
    (type $ret (func (result i32)))
    (table 3 funcref) (elem (i32.const 0) $seven $eight)
    (elem declare func $nine)
    (global $g funcref (ref.func $nine))
    (global $started (mut i32) (i32.const 0))
    (func $seven (result i32) (i32.const 7))
    (func $eight (result i32) (i32.const 8))
    (func $nine (result i32) (i32.const 9))
    (func $start (global.set $started (i32.const 1)))
    (start $start)
    (func (export "check") (result i32)
      (if (i32.ne (call $seven) (i32.const 7)) (then (return (i32.const 1))))
      (if (i32.ne (call_indirect (type $ret) (i32.const 1)) (i32.const 8)) (then (return (i32.const 2))))
      (table.set 0 (i32.const 2) (global.get $g))
      (if (i32.ne (call_indirect (type $ret) (i32.const 2)) (i32.const 9)) (then (return (i32.const 3))))
      (if (i32.ne (global.get $started) (i32.const 1)) (then (return (i32.const 4))))
      (i32.const 0))))");
  // The imports the rewrite adds come ahead of the module's own functions, so index 0 (here
  // $seven) moves up behind them, and each place that names a function has to move by the same
  // amount. The three results 7, 8 and 9 tell a wrong target apart from a right one.
  ASSERT_NE(instance, nullptr);
  CallOutcome out = instance->call("check", "");
  EXPECT_TRUE(out.ok) << out.error;
}

// The rewrite puts the tick of each stretch's work (rounded up to a power of two) at the entry
// of each function and the head of each loop, the bulk tick before a bulk instruction, and
// caps the memory.
TEST(WasmRuntime, RewriteAddsTheTicksOfTheWorkAndCapsTheMemory) {
  // No memory maximum is declared, and the body has one loop and one bulk instruction, so each
  // kind of change the rewrite makes can be found in the result exactly where it belongs.
  RewriteOutcome out = rewrite_module(wat(R"((module (memory 2)
    (func (param i32) (local i64 i64)
      (drop (i32.const 1))
      (loop (br 0))
      (memory.fill (i32.const 0) (i32.const 0) (i32.const 8)))))"),
                                      {});
  ASSERT_TRUE(out.ok) << out.error;
  const fs::path p = scratch_dir() / "rewritten.wasm";
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.module.data()),
             static_cast<std::streamsize>(out.module.size()));
  const fs::path text = scratch_dir() / "rewritten.wat";
  ASSERT_EQ(std::system(("wasm2wat '" + p.string() + "' -o '" + text.string() + "'").c_str()), 0);
  std::ifstream in(text);
  std::string wat_text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The first and last of the kWorkTicks = 32 tick functions and the one for bulk instructions.
  // Finding both ends shows that the numbering runs from 0 to 31.
  for (const char* name : {"tick_0", "tick_31", "tick_bulk"}) {
    EXPECT_NE(wat_text.find("(import \"kovrin:runtime\" \"" + std::string(name) + "\""),
              std::string::npos)
        << name << "\n"
        << wat_text;
  }
  // Declared with 2 pages and no maximum; the rewrite keeps the 2 and sets 512 as the maximum,
  // which makes memory.grow fail past the cap.
  EXPECT_NE(wat_text.find("(memory (;0;) 2 512)"), std::string::npos) << wat_text;
  // The body as wasm2wat writes it, one instruction a line.
  std::string body = wat_text.substr(wat_text.find("(local i64 i64)"));
  // Cut at the memory's definition, which follows the function. The bracket matters: wasm2wat
  // writes the instruction memory.fill without one, so the body is not cut short there.
  body = body.substr(0, body.find("(memory"));
  // Gathers the calls in the order they stand, so the comparison checks the place of each tick as
  // well as its size. This module imports nothing itself, so the number after "call" is the k of
  // tick_k: call 4 counts 2^4 = 16 and call 1 counts 2.
  std::string calls;
  for (std::size_t at = body.find("call "); at != std::string::npos;
       at = body.find("call ", at + 1)) {
    calls += body.substr(at, body.find('\n', at) - at) + ";";
  }
  // Entry: 1 + a parameter + two locals + the seven instructions outside the loop = 11 -> 16.
  // Loop head: 1 + the branch = 2. Then the bulk tick (function 32) before memory.fill.
  EXPECT_EQ(calls, "call 4;call 1;call 32;") << body;
}

// A module of `depth` nested empty blocks in one function, written byte by byte (wat2wasm's
// parser recurses and would not take the deepest ones).
std::vector<std::uint8_t> nested_blocks(std::size_t depth) {
  std::vector<std::uint8_t> body = {0x00};  // no locals
  for (std::size_t i = 0; i < depth; ++i) body.insert(body.end(), {0x02, 0x40});
  // One end for each block and one more for the function.
  body.insert(body.end(), depth + 1, 0x0b);
  auto leb = [](std::vector<std::uint8_t>& out, std::size_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      out.push_back(static_cast<std::uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
  };
  std::vector<std::uint8_t> code = {0x01};
  // For 4,000,000 blocks the body has 1 + 8,000,000 + 4,000,001 = 12,000,002 bytes. That is well
  // under the 32 MiB a module may have, so it is the nesting that gets it refused and not the
  // size.
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  // Nothing is exported, as these modules are loaded and never called.
  std::vector<std::uint8_t> m = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00,
                                 0x00, 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,  // type () -> ()
                                 0x03, 0x02, 0x01, 0x00,                    // one function
                                 0x0a};
  leb(m, code.size());
  m.insert(m.end(), code.begin(), code.end());
  return m;
}

TEST(WasmRuntime, DeepNestingIsRefused) {
  std::string error;
  // 2047 nested blocks still load, so the limit does not bite too early. The refusals below begin
  // at 2049.
  EXPECT_NE(load(nested_blocks(kMaxNesting - 1), &error), nullptr) << error;
  // Deep enough that building wabt's tree of it (and taking it down again, which recurses)
  // would exhaust the stack: refused before the tree is built.
  for (std::size_t depth : {std::size_t{kMaxNesting} + 1, std::size_t{4'000'000}}) {
    EXPECT_EQ(load(nested_blocks(depth), &error), nullptr) << depth;
    EXPECT_NE(error.find("deeper than"), std::string::npos) << depth << ": " << error;
  }
}

// The C plug-in, built with Debian's clang for WASI as a reactor.
std::vector<std::uint8_t> c_plugin() {
  std::string error;
  // KOVRIN_SOURCE_DIR is not defined here and has to come from the build; with it the source is
  // found whatever folder the tests are started in.
  const fs::path out = testing::build_c_plugin(
      fs::path(KOVRIN_SOURCE_DIR) / "app/wasm_runtime/testdata/echo_plugin.c", "echo_plugin",
      &error);
  if (out.empty()) ADD_FAILURE() << error;
  return read_bytes(out);
}

TEST(WasmRuntime, CPluginEchoesItsInputAndItsPrintfStaysOffOurStdout) {
  std::string error;
  auto instance = load(c_plugin(), &error);
  ASSERT_NE(instance, nullptr) << error;

  // Everything written to fd 1 during the calls lands in this file instead.
  std::fflush(stdout);
  const fs::path captured = scratch_dir() / "stdout.txt";
  // Keeps a second descriptor for the real stdout, since dup2 below closes what fd 1 stood for and
  // there would be no way back to it.
  const int saved = dup(1);
  FILE* sink = std::fopen(captured.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  ASSERT_GE(dup2(fileno(sink), 1), 0);
  CallOutcome echo = instance->call("echo", "题目 text");
  CallOutcome fail = instance->call("fail", "12345");
  // Flushed while fd 1 still leads to the file, so anything the runtime printed through stdio
  // during the calls is caught there and not passed on to the real stdout.
  std::fflush(stdout);
  // Put back before the checks, so that a failed expectation is reported on the real stdout and
  // adds nothing to the file.
  dup2(saved, 1);
  close(saved);
  std::fclose(sink);

  EXPECT_TRUE(echo.ok) << echo.error;
  // The 11 counts bytes, not characters: two Chinese characters of three bytes each in UTF-8, a
  // space and four letters.
  EXPECT_EQ(echo.output, "echo(11): 题目 text");
  // What the plug-in printed comes back here instead of reaching the process's own output, and it
  // stays apart from the call's output.
  EXPECT_EQ(echo.debug, "plug-in says: 题目 text\n");
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.error, "E-DEMO: refused 5 bytes");
  EXPECT_EQ(fs::file_size(captured), 0u);
}

}  // namespace
}  // namespace kovrin::wasm_runtime

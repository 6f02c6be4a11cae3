// Checking and rewriting a module before it runs: the interpreter validates it, wabt's IR carries
// the edits (memory and table caps, the tick at every function entry and loop header), the
// binary writer turns it back into bytes.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"
#include "app/wasm_runtime/wasm_runtime_internal.hpp"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/expr-visitor.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace kovrin::wasm_runtime {

namespace {

using wabt::Result;

std::string format_errors(const wabt::Errors& errors) {
  std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("invalid module") : text;
}

// The inserted calls name the tick functions by markers until the shift that follows (the
// visitor sees them too) turns them into calls of the imports in front of the module's own:
// function k < kWorkTicks is the tick of 2^k work, function kWorkTicks the bulk tick.
constexpr wabt::Index kTickMarkerBase = 0xffffff00u;
constexpr wabt::Index kBulkTickMarker = kTickMarkerBase + kWorkTicks;
constexpr wabt::Index kTickImports = kWorkTicks + 1;

// Shifts every function index past the tick imports, and refuses bodies nested deeper than the
// binary writer's recursion can take.
class Rewriter : public wabt::ExprVisitor::DelegateNop {
 public:
  explicit Rewriter(std::uint32_t nesting_limit = kMaxNesting) : nesting_limit_(nesting_limit) {}

  Result BeginBlockExpr(wabt::BlockExpr*) override { return enter(); }
  Result EndBlockExpr(wabt::BlockExpr*) override { return leave(); }
  Result BeginIfExpr(wabt::IfExpr*) override { return enter(); }
  Result EndIfExpr(wabt::IfExpr*) override { return leave(); }
  Result BeginTryExpr(wabt::TryExpr*) override { return enter(); }
  Result EndTryExpr(wabt::TryExpr*) override { return leave(); }
  Result BeginLoopExpr(wabt::LoopExpr*) override { return enter(); }
  Result EndLoopExpr(wabt::LoopExpr*) override { return leave(); }
  Result OnCallExpr(wabt::CallExpr* e) override { return shift(e->var); }
  Result OnReturnCallExpr(wabt::ReturnCallExpr* e) override { return shift(e->var); }
  Result OnRefFuncExpr(wabt::RefFuncExpr* e) override { return shift(e->var); }

  static Result shift(wabt::Var& var) {
    if (!var.is_index()) return Result::Error;
    if (var.index() >= kTickMarkerBase && var.index() <= kBulkTickMarker) {
      var.set_index(var.index() - kTickMarkerBase);
      return Result::Ok;
    }
    var.set_index(var.index() + kTickImports);
    return Result::Ok;
  }

  bool too_deep = false;

 private:
  Result enter() {
    if (++depth_ > nesting_limit_) {
      too_deep = true;
      return Result::Error;
    }
    return Result::Ok;
  }
  Result leave() {
    --depth_;
    return Result::Ok;
  }

  std::uint32_t nesting_limit_;
  std::uint32_t depth_ = 0;
};

// Weighs the code between two ticks and puts the ticks in: at a function's entry the work of
// its body outside its loops, at each loop's head the work of one pass through the loop's own
// body (nested loops tick for themselves), and before each bulk instruction the bulk tick. The
// work of an instruction is one, plus the values it moves when it branches or returns; a
// function's entry adds its parameters, locals and results, a loop's head its parameters.
//
// The tick of a stretch of work W is the tick of the next power of two: the host counts 2^k for
// a call of function k, which costs no more than a call without arguments.
class Weigher {
 public:
  explicit Weigher(const wabt::Module& module) : module_(module) {}

  void function(wabt::Func& func) {
    labels_.assign(1, func.GetNumResults());
    const std::uint64_t work = std::uint64_t{1} + func.GetNumParams() + func.GetNumLocals() +
                               func.GetNumResults() + list(func.exprs);
    put_tick(func.exprs, work);
  }

 private:
  static std::unique_ptr<wabt::Expr> call(wabt::Index marker) {
    return std::make_unique<wabt::CallExpr>(wabt::Var(marker, wabt::Location()));
  }

  // The tick of `work` at the front of `list`.
  static void put_tick(wabt::ExprList& list, std::uint64_t work) {
    wabt::Index k = 0;
    while (k + 1 < kWorkTicks && (std::uint64_t{1} << k) < work) ++k;
    list.push_front(call(kTickMarkerBase + k));
  }

  const wabt::FuncSignature& signature(const wabt::BlockDeclaration& decl) const {
    if (decl.has_func_type) {
      if (const wabt::FuncType* type = module_.GetFuncType(decl.type_var)) return type->sig;
    }
    return decl.sig;
  }

  std::uint64_t arity(const wabt::Var& depth) const {
    if (!depth.is_index() || depth.index() >= labels_.size()) return 0;
    return labels_[labels_.size() - 1 - depth.index()];
  }

  std::uint64_t nested(wabt::ExprList& exprs, std::uint64_t label_arity) {
    labels_.push_back(label_arity);
    const std::uint64_t work = list(exprs);
    labels_.pop_back();
    return work;
  }

  // The work of `exprs` outside the loops in it.
  std::uint64_t list(wabt::ExprList& exprs) {
    std::uint64_t work = 0;
    for (auto it = exprs.begin(); it != exprs.end(); ++it) {
      wabt::Expr& e = *it;
      work += 1;
      switch (e.type()) {
        case wabt::ExprType::Block: {
          wabt::Block& b = wabt::cast<wabt::BlockExpr>(&e)->block;
          work +=
              signature(b.decl).GetNumParams() + nested(b.exprs, signature(b.decl).GetNumResults());
          break;
        }
        case wabt::ExprType::If: {
          auto* x = wabt::cast<wabt::IfExpr>(&e);
          const wabt::FuncSignature& sig = signature(x->true_.decl);
          work += sig.GetNumParams() + nested(x->true_.exprs, sig.GetNumResults()) +
                  nested(x->false_, sig.GetNumResults());
          break;
        }
        case wabt::ExprType::Try: {
          auto* x = wabt::cast<wabt::TryExpr>(&e);
          const wabt::FuncSignature& sig = signature(x->block.decl);
          work += sig.GetNumParams() + nested(x->block.exprs, sig.GetNumResults());
          for (wabt::Catch& c : x->catches) work += nested(c.exprs, sig.GetNumResults());
          break;
        }
        case wabt::ExprType::Loop: {
          wabt::Block& b = wabt::cast<wabt::LoopExpr>(&e)->block;
          const std::uint64_t params = signature(b.decl).GetNumParams();
          put_tick(b.exprs, 1 + params + nested(b.exprs, params));
          break;
        }
        case wabt::ExprType::Br:
          work += arity(wabt::cast<wabt::BrExpr>(&e)->var);
          break;
        case wabt::ExprType::BrIf:
          work += arity(wabt::cast<wabt::BrIfExpr>(&e)->var);
          break;
        case wabt::ExprType::BrTable:
          work += arity(wabt::cast<wabt::BrTableExpr>(&e)->default_target);
          break;
        case wabt::ExprType::Return:
          work += labels_.front();
          break;
        case wabt::ExprType::MemoryFill:
        case wabt::ExprType::MemoryCopy:
        case wabt::ExprType::MemoryInit:
        case wabt::ExprType::TableFill:
        case wabt::ExprType::TableCopy:
        case wabt::ExprType::TableInit:
          // The size is the operand on top of the stack: the bulk tick takes it and gives it
          // back unchanged.
          exprs.insert(it, call(kBulkTickMarker));
          break;
        default:
          break;
      }
    }
    return work;
  }

  const wabt::Module& module_;
  std::vector<std::uint64_t> labels_;  // the arity of each enclosing label, innermost last
};

// A br_table whose checks the rewrite spreads (spread_br_tables), by its bytes.
struct WideBrTable {
  wabt::Offset start = 0;  // its opcode
  wabt::Offset end = 0;    // past its default target
};

// One function body by its bytes: the body after its size, the local declarations in it, and
// the br_tables to spread.
struct BodyBytes {
  wabt::Offset start = 0;
  wabt::Offset end = 0;
  wabt::Offset decls = 0;       // past the count of local declarations
  wabt::Offset code = 0;        // past the local declarations
  wabt::Index decl_count = 0;   // local declarations
  std::uint64_t variables = 0;  // parameters and locals
  std::vector<WideBrTable> wide;
};

// Measures the function bodies straight from the bytes, before anything that allocates in
// proportion to them (the validator's label stack, the IR): their nesting (wabt's IR is a tree that
// is built without recursion but taken down recursively, so a module nested millions deep must be
// refused before its tree exists), their locals and their instructions (the interpreter keeps
// locals and operands on a host-side stack that only the tick watches).
//
// It also weighs what the validator will do: about a step per instruction and one per value
// type it compares, which are the values a branch, a call, a return, a block's entry or end
// carries. The validator compares a br_table's label types once for every target, so a table of
// millions of targets into a label of thousands of values takes hours; spreading such a table
// (spread_br_tables) leaves one comparison per distinct label. `work` counts the tables as they
// stand, `spread_work` as spread.
class BodyScan : public wabt::BinaryReaderNop {
 public:
  explicit BodyScan(std::uint32_t nesting_limit = kMaxNesting) : nesting_limit_(nesting_limit) {}

  Result BeginSection(wabt::Index, wabt::BinarySection type, wabt::Offset size) override {
    const wabt::Offset section_start = next_section_;
    next_section_ = state->offset + size;
    if (type == wabt::BinarySection::Code) {
      code_start = section_start;
      code_end = next_section_;
    }
    return Result::Ok;
  }
  Result OnFuncType(wabt::Index index, wabt::Index params, wabt::Type*, wabt::Index results,
                    wabt::Type*) override {
    if (index >= types_.size()) types_.resize(index + 1);
    types_[index] = {params, results};
    return Result::Ok;
  }
  Result OnImportFunc(wabt::Index, std::string_view, std::string_view, wabt::Index func,
                      wabt::Index sig) override {
    return OnFunction(func, sig);
  }
  Result OnFunction(wabt::Index func, wabt::Index sig) override {
    if (func >= sigs_.size()) sigs_.resize(func + 1, kNoType);
    sigs_[func] = sig;
    return Result::Ok;
  }
  Result BeginFunctionBody(wabt::Index func, wabt::Offset size) override {
    depth_ = 0;
    locals_ = 0;
    instructions_ = 0;
    const Arity sig = func_type(func);
    bodies.push_back(BodyBytes{state->offset, state->offset + size, 0, 0, 0, sig.params, {}});
    labels_.assign(1, Label{sig.results, sig.results});
    charge(sig.params);
    return Result::Ok;
  }
  Result OnLocalDeclCount(wabt::Index count) override {
    bodies.back().decls = bodies.back().code = state->offset;
    bodies.back().decl_count = count;
    return Result::Ok;
  }
  Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type) override {
    locals_ += count;
    bodies.back().code = state->offset;
    bodies.back().variables += count;
    if (locals_ > kMaxLocals) {
      error = "a function declares more than " + std::to_string(kMaxLocals) + " locals";
      return Result::Error;
    }
    return Result::Ok;
  }
  Result OnOpcode(wabt::Opcode) override {
    opcode_end_ = state->offset;
    charge(1);
    if (++instructions_ > kMaxFunctionInstructions) {
      error =
          "a function has more than " + std::to_string(kMaxFunctionInstructions) + " instructions";
      return Result::Error;
    }
    return Result::Ok;
  }
  // The interpreter makes a host object of every function, global, table and segment; a module
  // of millions of tiny ones would take gigabytes of host memory at load.
  Result OnTypeCount(wabt::Index n) override { return count("types", n, 100000); }
  Result OnImportCount(wabt::Index n) override { return count("imports", n, 100000); }
  Result OnFunctionCount(wabt::Index n) override { return count("functions", n, 200000); }
  Result OnTableCount(wabt::Index n) override { return count("tables", n, 16); }
  Result OnGlobalCount(wabt::Index n) override { return count("globals", n, 100000); }
  Result OnExportCount(wabt::Index n) override { return count("exports", n, 100000); }
  Result OnElemSegmentCount(wabt::Index n) override { return count("element segments", n, 100000); }
  Result OnDataSegmentCount(wabt::Index n) override { return count("data segments", n, 100000); }
  // The interpreter's reader reserves room by these counts before it reads a single entry.
  Result OnDataCount(wabt::Index n) override { return count("data segments", n, 100000); }
  Result OnFunctionBodyCount(wabt::Index n) override { return count("functions", n, 200000); }
  Result OnMemoryCount(wabt::Index n) override { return count("memories", n, 16); }
  Result OnTagCount(wabt::Index n) override { return count("tags", n, 100000); }

  // Read errors are the validation's to report, in its words.
  bool OnError(const wabt::Error&) override { return true; }
  Result OnBlockExpr(wabt::Type sig) override {
    const Arity a = block_type(sig);
    charge(2 * a.params);
    labels_.push_back(Label{a.results, a.results});
    return enter();
  }
  Result OnLoopExpr(wabt::Type sig) override {
    const Arity a = block_type(sig);
    charge(2 * a.params);
    labels_.push_back(Label{a.params, a.results});
    return enter();
  }
  Result OnIfExpr(wabt::Type sig) override { return OnBlockExpr(sig); }
  Result OnTryExpr(wabt::Type sig) override { return OnBlockExpr(sig); }
  Result OnElseExpr() override {
    if (!labels_.empty()) charge(2 * labels_.back().results);
    return Result::Ok;
  }
  Result OnEndExpr() override {
    if (!labels_.empty()) {
      charge(labels_.back().results);
      labels_.pop_back();
    }
    return leave();
  }
  Result OnDelegateExpr(wabt::Index) override { return OnEndExpr(); }
  Result OnBrExpr(wabt::Index depth) override {
    charge(label(depth).branch);
    return Result::Ok;
  }
  Result OnBrIfExpr(wabt::Index depth) override { return OnBrExpr(depth); }
  Result OnBrTableExpr(wabt::Index count, wabt::Index* depths, wabt::Index default_depth) override {
    const std::uint64_t arity = label(default_depth).branch;
    // The distinct labels among the targets, the default included (a depth past the labels,
    // which the validator refuses, counts as one more).
    if (seen_.size() < labels_.size() + 1) seen_.resize(labels_.size() + 1, 0);
    ++table_;
    std::uint64_t distinct = 0;
    for (wabt::Index i = 0; i <= count; ++i) {
      const wabt::Index d = std::min<wabt::Index>(i < count ? depths[i] : default_depth,
                                                  static_cast<wabt::Index>(labels_.size()));
      if (seen_[d] != table_) {
        seen_[d] = table_;
        ++distinct;
      }
    }
    const std::uint64_t as_is = (std::uint64_t{count} + 1) * (arity + 1);
    const std::uint64_t spread = 4 * (std::uint64_t{count} + 1) + 8 * distinct * (arity + 1);
    if (as_is > kSpreadAbove && spread < as_is) {
      bodies.back().wide.push_back(WideBrTable{opcode_end_ - 1, state->offset});
      work += as_is;
      spread_work += spread;
    } else {
      charge(as_is);
    }
    return Result::Ok;
  }
  Result OnReturnExpr() override {
    if (!labels_.empty()) charge(labels_.front().results);
    return Result::Ok;
  }
  Result OnCallExpr(wabt::Index func) override {
    const Arity a = func_type(func);
    charge(a.params + a.results);
    return Result::Ok;
  }
  Result OnReturnCallExpr(wabt::Index func) override { return OnCallExpr(func); }
  Result OnCallIndirectExpr(wabt::Index sig, wabt::Index) override {
    const Arity a = type(sig);
    charge(a.params + a.results);
    return Result::Ok;
  }
  Result OnReturnCallIndirectExpr(wabt::Index sig, wabt::Index table) override {
    return OnCallIndirectExpr(sig, table);
  }

  std::string error;  // set when a limit is passed
  std::uint64_t work = 0;
  std::uint64_t spread_work = 0;
  wabt::Offset code_start = 0;  // the code section, its id byte to its end
  wabt::Offset code_end = 0;
  std::vector<BodyBytes> bodies;

 private:
  // A br_table is spread when checking it as it stands takes more than this.
  static constexpr std::uint64_t kSpreadAbove = 1 << 16;
  static constexpr wabt::Index kNoType = 0xffffffffu;

  struct Arity {
    std::uint64_t params = 0;
    std::uint64_t results = 0;
  };
  struct Label {
    std::uint64_t branch = 0;   // the values a branch to it carries
    std::uint64_t results = 0;  // the values its end carries
  };

  void charge(std::uint64_t n) {
    work += n;
    spread_work += n;
  }
  Arity type(wabt::Index index) const {
    if (index >= types_.size()) return {};
    return types_[index];
  }
  Arity func_type(wabt::Index func) const {
    if (func >= sigs_.size()) return {};
    return type(sigs_[func]);
  }
  Arity block_type(wabt::Type sig) const {
    if (sig.IsIndex()) return type(sig.GetIndex());
    return Arity{0, sig == wabt::Type::Void ? 0u : 1u};
  }
  Label label(wabt::Index depth) const {
    if (depth >= labels_.size()) return {};
    return labels_[labels_.size() - 1 - depth];
  }

  Result count(const char* what, wabt::Index n, wabt::Index limit) {
    if (n <= limit) return Result::Ok;
    error = "the module declares " + std::to_string(n) + " " + what + ", above the limit of " +
            std::to_string(limit);
    return Result::Error;
  }
  Result enter() {
    if (++depth_ > nesting_limit_) {
      error = "a function nests blocks deeper than " + std::to_string(kMaxNesting);
      return Result::Error;
    }
    return Result::Ok;
  }
  Result leave() {
    if (depth_ > 0) --depth_;
    return Result::Ok;
  }

  std::uint32_t nesting_limit_;
  std::uint32_t depth_ = 0;
  std::uint64_t locals_ = 0;
  std::uint32_t instructions_ = 0;
  wabt::Offset next_section_ = 8;  // past the magic and the version
  wabt::Offset opcode_end_ = 0;
  std::vector<Arity> types_;
  std::vector<wabt::Index> sigs_;    // the type of each function, imports first
  std::vector<Label> labels_;        // the enclosing labels, innermost last
  std::vector<std::uint64_t> seen_;  // by depth: the last br_table that named it
  std::uint64_t table_ = 0;
};

void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

void put_sleb(std::vector<std::uint8_t>& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7f;
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

std::uint64_t get_leb(const std::vector<std::uint8_t>& in, wabt::Offset& at) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; at < in.size() && shift < 64; shift += 7) {
    const std::uint8_t b = in[at++];
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// The module with every wide br_table the scan found spread out, which means the same branch
// checked once per distinct label:
//
//   local.set $i                       ;; the index, in a local added to the function
//   block (result i32)                 ;; the position of its label among the distinct ones
//     block … block                    ;; one per distinct label
//       local.get $i
//       br_table <position of each target's label> …   ;; carries nothing: one step a target
//     end i32.const 0 br …  end i32.const 1 br … …
//   end
//   br_table <the distinct labels>     ;; the values, checked once per label
//
// A module whose tables are valid stays valid and branches where it did; one whose tables are
// not is refused as before, since the last table holds every label the targets named.
std::vector<std::uint8_t> spread_br_tables(const std::vector<std::uint8_t>& in,
                                           const BodyScan& scan) {
  std::vector<std::uint8_t> code;
  put_leb(code, scan.bodies.size());
  for (const BodyBytes& body : scan.bodies) {
    if (body.wide.empty()) {
      put_leb(code, body.end - body.start);
      code.insert(code.end(), in.begin() + body.start, in.begin() + body.end);
      continue;
    }
    std::vector<std::uint8_t> out;
    put_leb(out, std::uint64_t{body.decl_count} + 1);
    out.insert(out.end(), in.begin() + body.decls, in.begin() + body.code);
    out.push_back(1);
    out.push_back(0x7f);  // one i32 local
    const std::uint64_t index_local = body.variables;
    wabt::Offset at = body.code;
    for (const WideBrTable& wide : body.wide) {
      out.insert(out.end(), in.begin() + at, in.begin() + wide.start);
      wabt::Offset p = wide.start + 1;
      const std::uint64_t count = get_leb(in, p);
      std::vector<std::uint64_t> depths(count + 1);
      for (std::uint64_t& d : depths) d = get_leb(in, p);
      std::vector<std::uint64_t> distinct;
      std::unordered_map<std::uint64_t, std::uint64_t> position;
      for (std::uint64_t d : depths) {
        if (position.emplace(d, distinct.size()).second) distinct.push_back(d);
      }
      const std::uint64_t k = distinct.size();
      out.push_back(0x21);
      put_leb(out, index_local);
      out.push_back(0x02);
      out.push_back(0x7f);
      for (std::uint64_t i = 0; i < k; ++i) {
        out.push_back(0x02);
        out.push_back(0x40);
      }
      out.push_back(0x20);
      put_leb(out, index_local);
      out.push_back(0x0e);
      put_leb(out, count);
      for (std::uint64_t d : depths) put_leb(out, position[d]);
      for (std::uint64_t i = 0; i < k; ++i) {
        out.push_back(0x0b);
        out.push_back(0x41);
        put_sleb(out, static_cast<std::int64_t>(i));
        out.push_back(0x0c);
        put_leb(out, k - 1 - i);
      }
      out.push_back(0x0b);
      out.push_back(0x0e);
      put_leb(out, k - 1);
      for (std::uint64_t d : distinct) put_leb(out, d);
      at = wide.end;
    }
    out.insert(out.end(), in.begin() + at, in.begin() + body.end);
    put_leb(code, out.size());
    code.insert(code.end(), out.begin(), out.end());
  }
  std::vector<std::uint8_t> module(in.begin(), in.begin() + scan.code_start);
  module.push_back(10);
  put_leb(module, code.size());
  module.insert(module.end(), code.begin(), code.end());
  module.insert(module.end(), in.begin() + scan.code_end, in.end());
  return module;
}

Result visit_list(wabt::ExprList& list, Rewriter& rewriter) {
  wabt::ExprVisitor visitor(&rewriter);
  return visitor.VisitExprList(list);
}

bool rewrite_ir(wabt::Module& module, const Limits& limits, std::uint32_t nesting_limit,
                std::string* error) {
  const std::uint64_t page_cap = std::min<std::uint64_t>(limits.memory_pages, kMaxMemoryPages);
  for (const wabt::Import* import : module.imports) {
    if (import->kind() == wabt::ExternalKind::Memory) {
      *error = "the module imports its memory (" + import->module_name + "." + import->field_name +
               "); a plug-in must define its own";
      return false;
    }
  }
  for (wabt::Memory* memory : module.memories) {
    wabt::Limits& l = memory->page_limits;
    if (l.is_64 || l.is_shared) {
      *error = "64-bit and shared memories are not supported";
      return false;
    }
    if (l.initial > page_cap) {
      *error = "the module's memory starts at " + std::to_string(l.initial) +
               " pages, above the limit of " + std::to_string(page_cap) + " pages";
      return false;
    }
    if (!l.has_max || l.max > page_cap) {
      l.max = page_cap;
      l.has_max = true;
    }
  }
  for (wabt::Table* table : module.tables) {
    wabt::Limits& l = table->elem_limits;
    if (l.initial > kMaxTableEntries) {
      *error = "a table starts with " + std::to_string(l.initial) +
               " entries, above the limit of " + std::to_string(kMaxTableEntries);
      return false;
    }
    if (!l.has_max || l.max > kMaxTableEntries) {
      l.max = kMaxTableEntries;
      l.has_max = true;
    }
  }

  // The ticks' types go last in the type section, so that no type index moves.
  const auto add_type = [&](std::vector<wabt::Type> params, std::vector<wabt::Type> results) {
    auto type = std::make_unique<wabt::FuncType>();
    type->sig.param_types = std::move(params);
    type->sig.result_types = std::move(results);
    const auto index = static_cast<wabt::Index>(module.types.size());
    module.types.push_back(type.get());
    auto field = std::make_unique<wabt::TypeModuleField>();
    field->type = std::move(type);
    module.fields.push_back(std::move(field));
    return index;
  };
  const wabt::Index tick_type = add_type({}, {});
  const wabt::Index bulk_type = add_type({wabt::Type::I32}, {wabt::Type::I32});

  // The imports go first: the ticks of 2^0 … 2^(kWorkTicks-1) work, then the bulk tick.
  const auto add_import = [&](std::string name, wabt::Index type, std::size_t at) {
    auto import = std::make_unique<wabt::FuncImport>();
    import->module_name = kTickModule;
    import->field_name = std::move(name);
    import->func.decl.has_func_type = true;
    import->func.decl.type_var = wabt::Var(type, wabt::Location());
    import->func.decl.sig = wabt::cast<wabt::FuncType>(module.types[type])->sig;
    wabt::Func* func = &import->func;
    wabt::Import* raw = import.get();
    auto field_at = module.fields.begin();
    for (std::size_t i = 0; i < at && field_at != module.fields.end(); ++i) ++field_at;
    module.fields.insert(field_at, std::make_unique<wabt::ImportModuleField>(std::move(import)));
    module.imports.insert(module.imports.begin() + static_cast<std::ptrdiff_t>(at), raw);
    module.funcs.insert(module.funcs.begin() + static_cast<std::ptrdiff_t>(at), func);
    ++module.num_func_imports;
  };
  for (wabt::Index k = 0; k < kWorkTicks; ++k) add_import(tick_name(k), tick_type, k);
  add_import(kBulkTickName, bulk_type, kWorkTicks);

  Rewriter shifter(nesting_limit);
  Weigher weigher(module);
  for (std::size_t i = kTickImports; i < module.funcs.size(); ++i) {
    wabt::Func* func = module.funcs[i];
    if (i < module.num_func_imports) continue;
    weigher.function(*func);
    if (wabt::Failed(visit_list(func->exprs, shifter))) {
      *error = shifter.too_deep
                   ? "a function nests blocks deeper than " + std::to_string(kMaxNesting)
                   : std::string("the module cannot be rewritten");
      return false;
    }
  }
  for (wabt::Global* global : module.globals) {
    if (wabt::Failed(visit_list(global->init_expr, shifter))) {
      *error = "the module cannot be rewritten";
      return false;
    }
  }
  for (wabt::ElemSegment* segment : module.elem_segments) {
    bool ok = wabt::Succeeded(visit_list(segment->offset, shifter));
    for (wabt::ExprList& list : segment->elem_exprs) {
      ok = ok && wabt::Succeeded(visit_list(list, shifter));
    }
    if (!ok) {
      *error = "the module cannot be rewritten";
      return false;
    }
  }
  for (wabt::Export* e : module.exports) {
    if (e->kind == wabt::ExternalKind::Func && wabt::Failed(Rewriter::shift(e->var))) {
      *error = "the module cannot be rewritten";
      return false;
    }
  }
  for (wabt::Var* start : module.starts) {
    if (wabt::Failed(Rewriter::shift(*start))) {
      *error = "the module cannot be rewritten";
      return false;
    }
  }
  return true;
}

}  // namespace

bool validate_module(const std::vector<std::uint8_t>& bytes, std::string* error) {
  wabt::Errors errors;
  wabt::interp::ModuleDesc desc;
  wabt::ReadBinaryOptions options(wabt::Features{}, nullptr, false, true, false);
  if (wabt::Failed(wabt::interp::ReadBinaryInterp("plugin.wasm", bytes.data(), bytes.size(),
                                                  options, &errors, &desc))) {
    *error = format_errors(errors);
    return false;
  }
  return true;
}

namespace {

// What the validator may do for a module of `bytes` bytes: linear in its size, enough for any
// compiler's code.
std::uint64_t check_work_limit(std::size_t bytes) {
  return 4 * static_cast<std::uint64_t>(bytes) + (std::uint64_t{1} << 24);
}

// `spread` is the nesting the module may have: more than kMaxNesting only once its br_tables
// have been spread, which nests a block per distinct label.
RewriteOutcome rewrite_until(const std::vector<std::uint8_t>& bytes, const Limits& limits,
                             std::chrono::steady_clock::time_point deadline, bool spread) {
  RewriteOutcome out;
  const auto late = [&] {
    if (std::chrono::steady_clock::now() <= deadline) return false;
    out.module.clear();
    out.error = load_too_long(limits);
    return true;
  };
  const std::uint32_t nesting_limit = spread ? 2 * kMaxNesting + 2 : kMaxNesting;
  wabt::ReadBinaryOptions options(wabt::Features{}, nullptr, false, true, false);
  BodyScan scan(nesting_limit);
  if (wabt::Failed(wabt::ReadBinary(bytes.data(), bytes.size(), &scan, options)) ||
      !scan.error.empty()) {
    // A module that does not even read gets the interpreter's own words for it.
    if (scan.error.empty() && !validate_module(bytes, &out.error)) return out;
    out.error = scan.error.empty() ? std::string("the module cannot be read") : scan.error;
    return out;
  }
  if (late()) return out;
  const std::uint64_t allowed = check_work_limit(bytes.size());
  if (scan.work > allowed) {
    if (!spread && scan.spread_work <= allowed) {
      return rewrite_until(spread_br_tables(bytes, scan), limits, deadline, true);
    }
    out.error = "checking the module would take " + std::to_string(scan.spread_work) +
                " steps, above the limit of " + std::to_string(allowed) +
                " for its size (blocks, branches or calls that carry very many values)";
    return out;
  }
  if (!validate_module(bytes, &out.error)) return out;
  if (late()) return out;
  wabt::Errors errors;
  wabt::Module module;
  if (wabt::Failed(wabt::ReadBinaryIr("plugin.wasm", bytes.data(), bytes.size(), options, &errors,
                                      &module))) {
    out.error = format_errors(errors);
    return out;
  }
  if (!rewrite_ir(module, limits, nesting_limit, &out.error)) return out;
  if (late()) return out;
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(wabt::Features{}, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
    out.error = "the rewritten module cannot be written";
    return out;
  }
  out.module = std::move(stream.ReleaseOutputBuffer()->data);
  out.ok = true;
  return out;
}

}  // namespace

std::string load_too_long(const Limits& limits) {
  return "loading the module took longer than " + std::to_string(limits.load_time_limit_ms) + " ms";
}

RewriteOutcome rewrite_module_until(const std::vector<std::uint8_t>& bytes, const Limits& limits,
                                    std::chrono::steady_clock::time_point deadline) {
  try {
    return rewrite_until(bytes, limits, deadline, false);
  } catch (const std::exception& e) {
    RewriteOutcome out;
    out.error = std::string("the module cannot be loaded: ") + e.what();
    return out;
  }
}

RewriteOutcome rewrite_module(const std::vector<std::uint8_t>& bytes, const Limits& limits) {
  return rewrite_module_until(
      bytes, limits,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.load_time_limit_ms));
}

}  // namespace kovrin::wasm_runtime

// Checking and rewriting a module before it runs: the interpreter validates it, wabt's IR carries
// the edits (memory and table caps, the tick at every function entry and loop header), the
// binary writer turns it back into bytes.

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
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

// Shifts every function index by one (the tick import goes first), puts a tick call at the head
// of every loop, and refuses bodies nested deeper than the binary writer's recursion can take.
class Rewriter : public wabt::ExprVisitor::DelegateNop {
 public:
  explicit Rewriter(bool insert_ticks) : insert_ticks_(insert_ticks) {}

  Result BeginBlockExpr(wabt::BlockExpr*) override { return enter(); }
  Result EndBlockExpr(wabt::BlockExpr*) override { return leave(); }
  Result BeginIfExpr(wabt::IfExpr*) override { return enter(); }
  Result EndIfExpr(wabt::IfExpr*) override { return leave(); }
  Result BeginTryExpr(wabt::TryExpr*) override { return enter(); }
  Result EndTryExpr(wabt::TryExpr*) override { return leave(); }
  Result BeginLoopExpr(wabt::LoopExpr* loop) override {
    if (insert_ticks_) loop->block.exprs.push_front(tick_call());
    return enter();
  }
  Result EndLoopExpr(wabt::LoopExpr*) override { return leave(); }
  Result OnCallExpr(wabt::CallExpr* e) override { return shift(e->var); }
  Result OnReturnCallExpr(wabt::ReturnCallExpr* e) override { return shift(e->var); }
  Result OnRefFuncExpr(wabt::RefFuncExpr* e) override { return shift(e->var); }

  static std::unique_ptr<wabt::Expr> tick_call() {
    // The tick is function 0 once the import is in place; this call is added after the shift.
    return std::make_unique<wabt::CallExpr>(wabt::Var(kTickMarker, wabt::Location()));
  }

  static Result shift(wabt::Var& var) {
    if (!var.is_index()) return Result::Error;
    if (var.index() == kTickMarker) {
      var.set_index(0);
      return Result::Ok;
    }
    var.set_index(var.index() + 1);
    return Result::Ok;
  }

  bool too_deep = false;

 private:
  // Marks the inserted calls, so that the shift that follows them (the visitor sees them too)
  // turns them into calls of function 0 instead of moving them.
  static constexpr wabt::Index kTickMarker = 0xffffffffu;

  Result enter() {
    if (++depth_ > kMaxNesting) {
      too_deep = true;
      return Result::Error;
    }
    return Result::Ok;
  }
  Result leave() {
    --depth_;
    return Result::Ok;
  }

  bool insert_ticks_;
  std::uint32_t depth_ = 0;
};

// Measures the function bodies straight from the bytes, before anything that allocates in
// proportion to them (the validator's label stack, the IR): their nesting (wabt's IR is a tree that
// is built without recursion but taken down recursively, so a module nested millions deep must be
// refused before its tree exists), their locals and their instructions (the interpreter keeps
// locals and operands on a host-side stack that only the tick watches).
class BodyScan : public wabt::BinaryReaderNop {
 public:
  Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
    depth_ = 0;
    locals_ = 0;
    instructions_ = 0;
    return Result::Ok;
  }
  Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type) override {
    locals_ += count;
    if (locals_ > kMaxLocals) {
      error = "a function declares more than " + std::to_string(kMaxLocals) + " locals";
      return Result::Error;
    }
    return Result::Ok;
  }
  Result OnOpcode(wabt::Opcode) override {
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
  Result OnBlockExpr(wabt::Type) override { return enter(); }
  Result OnLoopExpr(wabt::Type) override { return enter(); }
  Result OnIfExpr(wabt::Type) override { return enter(); }
  Result OnTryExpr(wabt::Type) override { return enter(); }
  Result OnEndExpr() override { return leave(); }
  Result OnDelegateExpr(wabt::Index) override { return leave(); }

  std::string error;  // set when a limit is passed

 private:
  Result count(const char* what, wabt::Index n, wabt::Index limit) {
    if (n <= limit) return Result::Ok;
    error = "the module declares " + std::to_string(n) + " " + what + ", above the limit of " +
            std::to_string(limit);
    return Result::Error;
  }
  Result enter() {
    if (++depth_ > kMaxNesting) {
      error = "a function nests blocks deeper than " + std::to_string(kMaxNesting);
      return Result::Error;
    }
    return Result::Ok;
  }
  Result leave() {
    if (depth_ > 0) --depth_;
    return Result::Ok;
  }
  std::uint32_t depth_ = 0;
  std::uint64_t locals_ = 0;
  std::uint32_t instructions_ = 0;
};

Result visit_list(wabt::ExprList& list, Rewriter& rewriter) {
  wabt::ExprVisitor visitor(&rewriter);
  return visitor.VisitExprList(list);
}

bool rewrite_ir(wabt::Module& module, const Limits& limits, std::string* error) {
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

  // The tick's type goes last in the type section, so that no type index moves.
  auto tick_type = std::make_unique<wabt::FuncType>();
  const wabt::Index tick_type_index = static_cast<wabt::Index>(module.types.size());
  module.types.push_back(tick_type.get());
  auto type_field = std::make_unique<wabt::TypeModuleField>();
  type_field->type = std::move(tick_type);
  module.fields.push_back(std::move(type_field));

  auto import = std::make_unique<wabt::FuncImport>();
  import->module_name = kTickModule;
  import->field_name = kTickName;
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = wabt::Var(tick_type_index, wabt::Location());
  wabt::Func* tick_func = &import->func;
  wabt::Import* tick_import = import.get();
  module.fields.push_front(std::make_unique<wabt::ImportModuleField>(std::move(import)));
  module.imports.insert(module.imports.begin(), tick_import);
  module.funcs.insert(module.funcs.begin(), tick_func);
  ++module.num_func_imports;

  Rewriter shifter(false);
  Rewriter body_rewriter(true);
  for (std::size_t i = 1; i < module.funcs.size(); ++i) {
    wabt::Func* func = module.funcs[i];
    if (i < module.num_func_imports) continue;
    func->exprs.push_front(Rewriter::tick_call());
    if (wabt::Failed(visit_list(func->exprs, body_rewriter))) {
      *error = body_rewriter.too_deep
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

RewriteOutcome rewrite_module(const std::vector<std::uint8_t>& bytes, const Limits& limits) {
  RewriteOutcome out;
  try {
    wabt::ReadBinaryOptions options(wabt::Features{}, nullptr, false, true, false);
    BodyScan scan;
    if (wabt::Failed(wabt::ReadBinary(bytes.data(), bytes.size(), &scan, options)) ||
        !scan.error.empty()) {
      // A module that does not even read gets the interpreter's own words for it.
      if (scan.error.empty() && !validate_module(bytes, &out.error)) return out;
      out.error = scan.error.empty() ? std::string("the module cannot be read") : scan.error;
      return out;
    }
    if (!validate_module(bytes, &out.error)) return out;
    wabt::Errors errors;
    wabt::Module module;
    if (wabt::Failed(wabt::ReadBinaryIr("plugin.wasm", bytes.data(), bytes.size(), options, &errors,
                                        &module))) {
      out.error = format_errors(errors);
      return out;
    }
    if (!rewrite_ir(module, limits, &out.error)) return out;
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(wabt::Features{}, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
      out.error = "the rewritten module cannot be written";
      return out;
    }
    out.module = std::move(stream.ReleaseOutputBuffer()->data);
    out.ok = true;
  } catch (const std::exception& e) {
    out.module.clear();
    out.error = std::string("the module cannot be loaded: ") + e.what();
  }
  return out;
}

}  // namespace kovrin::wasm_runtime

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

  Rewriter shifter;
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

// The contract of a command table as one text line per row, for golden files:
//   name<TAB>key:type,key?:type,…<TAB>result<TAB>CODE,CODE,…[,plain-text]<TAB>event,…
// Types are string, bool, u32…, json, list<T>, opt<T>, map<T>, a record's name or unknown; the
// result is "null", "bytes" or a type; "plain-text" ends the codes of a row that fails with
// plain texts; "-" stands for an empty column.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/command_entry.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/error/app_error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app::test_support {

// A contract type in the golden files' notation.
inline std::string contract_type_text(const json::Value& t) {
  const std::string kind = t.find("kind")->as_string();
  if (kind == "integer" || kind == "number") return t.find("name")->as_string();
  if (kind == "boolean") return "bool";
  if (kind == "optional") return "opt<" + contract_type_text(*t.find("of")) + ">";
  if (kind == "list") return "list<" + contract_type_text(*t.find("of")) + ">";
  if (kind == "map") return "map<" + contract_type_text(*t.find("of")) + ">";
  if (kind == "ref") return t.find("name")->as_string();
  return kind;  // string, json, unknown
}

inline std::string contract_join(const json::Value& list,
                                 const std::function<std::string(const json::Value&)>& f,
                                 std::string tail = {}) {
  std::string out;
  for (const json::Value& v : list.as_array()) out += (out.empty() ? "" : ",") + f(v);
  if (!tail.empty()) out += (out.empty() ? "" : ",") + tail;
  return out.empty() ? "-" : out;
}

// The contract of each row of `table`, in table order.
inline std::vector<std::string> contract_lines(std::span<const CommandEntry> table) {
  auto contract = command_contract(table);
  EXPECT_TRUE(contract) << contract.error();
  if (!contract) return {};
  std::vector<std::string> out;
  const json::Array& rows = contract->find("commands")->as_array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    const std::string form = row.find("resultForm")->as_string();
    const std::string result = form == "json" ? contract_type_text(*row.find("result")) : form;
    out.push_back(row.find("name")->as_string() + "\t" +
                  contract_join(*row.find("args"),
                                [](const json::Value& a) {
                                  return a.find("key")->as_string() +
                                         (a.find("optional")->as_bool() ? "?" : "") + ":" +
                                         contract_type_text(*a.find("type"));
                                }) +
                  "\t" + result + "\t" +
                  contract_join(
                      *row.find("codes"), [](const json::Value& c) { return c.as_string(); },
                      table[i].text_errors ? "plain-text" : "") +
                  "\t" + contract_join(*row.find("events"), [](const json::Value& e) {
                    return e.as_string();
                  }));
  }
  return out;
}

// Where `got` and `want` differ, one text per row (by position) and for a differing count.
inline std::vector<std::string> contract_mismatches(const std::vector<std::string>& got,
                                                    const std::vector<std::string>& want) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) out.push_back("row " + std::to_string(i) + ": " + got[i]);
  }
  if (got.size() != want.size()) {
    out.push_back(std::to_string(got.size()) + " rows, want " + std::to_string(want.size()));
  }
  return out;
}

// The codes rows declare whose errors travel at the start of another error's detail ("E-CMD-IMPORT-
// STALE: …" inside an "E-CMD-IO" error) while the row does not declare that error's code, which
// is the one its reply really carries: "row: CODE (CARRIER)" each.
inline std::vector<std::string> undeclared_carriers(std::span<const CommandEntry> table) {
  static constexpr std::pair<std::string_view, std::string_view> kCarriers[] = {
      {"errors.cmd.io", "E-CMD-IO"}, {"errors.ocr.cmd_ocr_failed", "E-CMD-OCR-FAILED"}};
  std::vector<std::string> out;
  for (const CommandEntry& row : table) {
    for (std::string_view code : row.codes) {
      for (const ErrorCodeInfo& info : ERROR_CODE_KEYS) {
        if (info.code != code) continue;
        for (const auto& [key, carrier] : kCarriers) {
          if (info.message_key != key || code == carrier) continue;
          if (std::find(row.codes.begin(), row.codes.end(), carrier) == row.codes.end()) {
            out.push_back(std::string(row.name) + ": " + std::string(code) + " (" +
                          std::string(carrier) + ")");
          }
        }
      }
    }
  }
  return out;
}

}  // namespace kovrin::app::test_support

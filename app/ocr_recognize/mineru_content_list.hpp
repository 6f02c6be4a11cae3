// A MinerU content list (the JSON description of a recognised document, block by block) turned
// into one text per page. Two forms are read: a flat array of blocks naming their `page_idx`,
// and an array of pages each holding its blocks.
//
//   auto pages = kovrin::app::parse_mineru_content_list(R"([{"page_idx":0,"text":"题 1"}])");
//   // pages->at(0) == MineruPageText{0, "题 1"}
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/ocr_error.hpp"

namespace kovrin::app {

struct MineruPageText {
  std::uint64_t page_index = 0;  // 0 is the first page
  std::string text{};

  friend bool operator==(const MineruPageText&, const MineruPageText&) = default;
};

// The page texts, never empty on success. Fails with FAILED "解析 MinerU content_list.json
// 失败：…", "MinerU content_list.json 顶层不是数组" or "MinerU content_list.json 未包含有效
// page_idx".
std::expected<std::vector<MineruPageText>, OcrError> parse_mineru_content_list(
    std::string_view bytes);

// True when `candidate` should replace `current`: more pages, or as many with more text bytes.
bool is_better_content_list(const std::vector<MineruPageText>& candidate,
                            const std::vector<MineruPageText>& current);

}  // namespace kovrin::app

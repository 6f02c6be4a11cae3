// Reads segmenter_corpus.tsv.zst (written by make_segmenter_corpus.py): texts with the
// search-mode cut of python3-jieba. Shared by the segmenter's tests and its benchmark.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace kovrin::app::testdata {

// Loads a zstd-compressed, tab-separated corpus into rows of input text and expected tokens. The
// whole file is read into memory and decompressed, then cut into lines, and each line is split at
// its tab before its two fields are unescaped. That order matters: an escaped tab or newline
// inside a field must not look like a separator. The first failure ends the read with a message,
// so a caller gets the complete list of rows or none.
inline constexpr const char* kSegmenterCorpusPath = "app/index/testdata/segmenter_corpus.tsv.zst";

struct CorpusLine {
  std::size_t line;      // 1-based line of the decompressed file
  std::string input;     // the text given to jieba
  std::string expected;  // jieba's cut_for_search tokens joined by single spaces
};

namespace corpus_detail {

// Returns the whole output, or an error text to which the caller adds the path. Empty input skips
// the first loop and ends as a truncated frame, because `last` starts at 1.
inline std::expected<std::string, std::string> decompress(const std::string& data) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    // The result is 0 only when a frame is fully decoded and flushed; another non-error value
    // means the decoder expects more work.
    last = ZSTD_decompressStream(stream, &o, &in);
    if (ZSTD_isError(last)) {
      ZSTD_freeDStream(stream);
      return std::unexpected(std::string(ZSTD_getErrorName(last)));
    }
    out.append(buffer.data(), o.pos);
  }
  // Flush what the decoder still holds once all input is consumed.
  while (last != 0) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(stream, &o, &in);
    // With no input left, a call that yields no bytes can make no further progress, so stopping
    // here also keeps the loop from running forever.
    if (ZSTD_isError(last) || o.pos == 0) {
      ZSTD_freeDStream(stream);
      return std::unexpected(std::string("truncated zstd frame"));
    }
    out.append(buffer.data(), o.pos);
  }
  ZSTD_freeDStream(stream);
  return out;
}

// Replaces the content of `out`; after a false return it may hold a partly decoded field.
inline bool unescape(std::string_view field, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= field.size()) return false;
    switch (field[++i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        const std::size_t close = field.find('}', i);
        // Here `i` is at the `u`, so digits start at `i + 2`; a closing brace right there means
        // there are none.
        if (i + 1 >= field.size() || field[i + 1] != '{' || close == std::string_view::npos ||
            close == i + 2) {
          return false;
        }
        char32_t cp = 0;
        for (std::size_t k = i + 2; k < close; ++k) {
          const char h = field[k];
          const int digit = (h >= '0' && h <= '9')   ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                     : -1;
          if (digit < 0) return false;
          cp = cp * 16 + static_cast<char32_t>(digit);
        }
        append_utf8(out, cp);
        // The loop's own increment then steps past the brace.
        i = close;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace corpus_detail

// The lines of the corpus at `path`, or a description of what is wrong with the file.
inline std::expected<std::vector<CorpusLine>, std::string> read_segmenter_corpus(
    const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open " + path);
  const std::string packed((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  auto text = corpus_detail::decompress(packed);
  if (!text) return std::unexpected(path + ": " + text.error());

  std::vector<CorpusLine> lines;
  // A view into `text`, while the rows receive their own copies through `unescape`.
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return std::unexpected(path + ": last line has no end");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    ++number;
    // The header is counted before it is skipped, so the row after it has number 2. A later line
    // starting with `#` is data.
    if (number == 1 && line.starts_with("#")) continue;  // the header
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      return std::unexpected(path + ": line " + std::to_string(number) + " is not two fields");
    }
    CorpusLine row{number, {}, {}};
    if (!corpus_detail::unescape(line.substr(0, tab), row.input) ||
        !corpus_detail::unescape(line.substr(tab + 1), row.expected)) {
      return std::unexpected(path + ": bad escape on line " + std::to_string(number));
    }
    lines.push_back(std::move(row));
  }
  return lines;
}

}  // namespace kovrin::app::testdata

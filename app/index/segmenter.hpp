// The process-wide Chinese word segmenter that fills the word-segmented full-text table of a
// library index and cuts search words the same way.
//
//   std::string body_jieba = kovrin::app::tokenize_for_index("勾股定理的证明");
//   // "定理 勾股定理 的 证明"
//
// The segmenter is of the jieba kind, in search mode with recognition of words outside its
// dictionary, built from the dictionary and HMM tables that are compiled into the program.
// It is loaded once per process on first use (or by `warm_word_segmenter`) and then shared
// read-only by all threads; every function here may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovrin::app {

// The fixed text that names this segmenter and the version of its dictionary, stored in an
// index under "tokenizer_dict_version". It changes whenever the segmentation changes, so an
// index built by another segmenter is recognised. Does not load the segmenter.
std::string_view tokenizer_dict_version() noexcept;

// The search-mode tokens of `text`, in order: the text is cut into words; before a word of
// more than two characters come its two-character parts that are dictionary words, and for a
// word of more than three characters then its three-character parts that are dictionary
// words, each group in order of position. Every token is kept, white space included (each
// white-space character is a token, "\r\n" one token). The views point into `text`; bytes
// that are not valid UTF-8 come out as one-byte tokens. Never fails.
std::vector<std::string_view> cut_for_search(std::string_view text);

// The tokens of `cut_for_search(text)` joined with single spaces (U+0020), nothing before
// the first or after the last: the text of the `body_jieba` column. "" for "". Never fails.
std::string tokenize_for_index(std::string_view text);

// The same text as `tokenize_for_index`, under the name the index storage uses.
std::string segment_for_search(std::string_view text);

// Loads the process-wide segmenter now, so the first scan or search does not wait for it.
// The desktop program's set-up runs it on a detached warm-up thread. Cannot fail.
void warm_word_segmenter() noexcept;

}  // namespace kovrin::app

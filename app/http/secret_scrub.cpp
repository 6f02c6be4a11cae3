#include "app/http/secret_scrub.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_key_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// The characters of a bearer token (RFC 6750 b64token).
bool is_token_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
         c == '/' || c == '=';
}

void replace_all(std::string& text, std::string_view needle) {
  if (needle.size() < kShortestScrubbedKey) return;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + kScrubbedSecret.size()))
    text.replace(at, needle.size(), kScrubbedSecret);
}

bool word_starts_at(const std::string& text, std::size_t at) {
  return at == 0 || !is_key_char(text[at - 1]);
}

// "Bearer <token>": the token goes, the word stays as written.
void scrub_bearer_tokens(std::string& text) {
  static constexpr std::string_view kWord = "bearer";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool word = i + kWord.size() < text.size() && word_starts_at(text, i);
    for (std::size_t k = 0; word && k < kWord.size(); ++k) {
      const char c = text[i + k];
      word = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kWord[k];
    }
    std::size_t j = i + kWord.size();
    std::size_t blanks = j;
    if (word) {
      while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    }
    std::size_t end = blanks;
    if (word && blanks > j) {
      while (end < text.size() && is_token_char(text[end])) ++end;
    }
    // A token already scrubbed ("[REDACTED]") has no token characters and stays.
    if (word && blanks > j && end > blanks) {
      out.append(text, i, blanks - i);
      out.append(kScrubbedSecret);
      i = end;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  text = std::move(out);
}

void scrub_sk_keys(std::string& text) {
  constexpr std::size_t kLeastAfterPrefix = 6;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "sk-") == 0 && word_starts_at(text, i)) {
      std::size_t end = i + 3;
      while (end < text.size() && is_key_char(text[end])) ++end;
      if (end - (i + 3) >= kLeastAfterPrefix) {
        out.append(kScrubbedSecret);
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  text = std::move(out);
}

}  // namespace

std::string scrub_provider_text(std::string_view text, std::span<const std::string_view> keys) {
  std::string out(text);
  // Longer keys first, so that a key holding another is taken out whole.
  std::vector<std::string_view> needles;
  for (std::string_view k : keys) {
    needles.push_back(k);
    needles.push_back(trim(k));
  }
  std::stable_sort(needles.begin(), needles.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view k : needles) replace_all(out, k);
  scrub_bearer_tokens(out);
  scrub_sk_keys(out);
  return out;
}

std::string scrub_provider_text(std::string_view text,
                                std::initializer_list<std::string_view> keys) {
  return scrub_provider_text(text, std::span<const std::string_view>(keys.begin(), keys.size()));
}

}  // namespace kovrin::app

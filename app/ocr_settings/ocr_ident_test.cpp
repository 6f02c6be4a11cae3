#include "app/ocr_settings/ocr_ident.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/text.hpp"

namespace kovrin::app {
namespace {

OcrProvider custom(std::string name) { return {OcrProviderKind::Custom, std::move(name)}; }

TEST(OcrProviderIdent, WorkedExamples) {
  struct Case {
    std::string name, ident;
  };
  const Case cases[] = {
      {"", "custom:unnamed-811c9dc5"},
      {"Custom", "custom:custom"},
      {"My OCR", "custom:my-ocr"},
      {"Test  Provider", "custom:test--provider"},
      {"  --abc--  ", "custom:abc"},
      {"a/b.c", "custom:abc"},
      {"ABC", "custom:abc"},
      {"my-ocr", "custom:my-ocr"},
      {"mineru_saas", "custom:mineru_saas"},
      {"本地 MinerU", "custom:mineru"},
      {" 本地 MinerU ", "custom:mineru"},
      {"\u3000本地 MinerU\t", "custom:mineru"},  // outer Unicode white space, not only ASCII
      {"本地MinerU", "custom:mineru-8a6f3212"},
      {"矿工", "custom:mineru-44b54723"},
      {"阿里云", "custom:unnamed-eddbe4d4"},
      {"Ümlaut", "custom:mlaut-8958ba1f"},
      {"a\tb\nc\fd\re", "custom:a-b-c-d-e"},
      {"a\vb", "custom:ab"},  // vertical tab is not one of the five blanks: dropped, no suffix
  };
  for (const auto& c : cases) EXPECT_EQ(ocr_provider_ident(custom(c.name)), c.ident) << c.name;
  EXPECT_EQ(ocr_provider_ident({OcrProviderKind::MineruSaas, ""}), "mineru_saas");
  EXPECT_EQ(ocr_provider_ident({OcrProviderKind::Mathpix, "ignored"}), "mathpix");
}

TEST(OcrProviderIdent, EmptySlugLooksForMineruAfterFullLowerCasing) {
  // Full-width letters are dropped from the slug and lower-case to full-width letters, never to
  // ASCII, so the name stays unnamed; 矿 anywhere makes it a MinerU.
  const std::string fullwidth = "ＭＩＮＥＲＵ";
  EXPECT_EQ(ocr_provider_ident(custom(fullwidth)),
            fmt::format("custom:unnamed-{:08x}", fnv1a32(fullwidth)));
  EXPECT_EQ(ocr_provider_ident(custom("··矿··")),
            fmt::format("custom:mineru-{:08x}", fnv1a32("··矿··")));
  // Full mapping, not the simple one: İ becomes two code points, Σ by its context.
  EXPECT_EQ(full_lower("MINERU İ Σ"), "mineru i\u0307 \u03c3");
  EXPECT_EQ(full_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
}

TEST(OcrProviderIdent, Fnv1a32MatchesIndependentComputation) {
  const std::string names[] = {"", "本地MinerU", "矿工", "阿里云", "Ümlaut", "a"};
  for (const auto& n : names) {
    std::string hex;
    for (unsigned char b : n) hex += fmt::format("{:02x}", b);
    const std::string cmd =
        "python3 -c \"import sys;h=2166136261\nfor b in bytes.fromhex(sys.argv[1]): "
        "h=((h^b)*16777619)%(1<<32)\nprint('%08x'%h)\" '" +
        hex + "' 2>/dev/null";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    if (out.empty()) GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(out, fmt::format("{:08x}\n", fnv1a32(n))) << n;
  }
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
}

TEST(OcrProviderIdent, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\u3000\u00a0 x y \u2029\n"), "x y");
  EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");  // not White_Space
  EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace kovrin::app

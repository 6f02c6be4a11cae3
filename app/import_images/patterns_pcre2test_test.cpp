// The picture-reference pattern as PCRE2's own test program reads it with the same options:
// extended mode, the four notations, the ideographic space after "[图片:" (Unicode `\s`), and
// references that would cross a line break.
#include <gtest/gtest.h>

#include "app/import_images/image_refs.hpp"
#include "app/import_store/testing/pcre2test_agreement.hpp"

namespace kovrin::app {
namespace {

TEST(ImageRefPattern, AgreesWithPcre2test) {
  testing::expect_agrees_with_pcre2test({
      {&image_ref_regex(),
       R"((?x) \\includegraphics\*? (?P<options>\[[^\]\r\n]*\])? \s* \{(?P<tex>[^}\r\n]+)\} )"
       R"(| !\[\[(?P<wiki>[^\]\r\n]+)\]\] | !\[[^\]\r\n]*\]\((?P<md>[^)\r\n]+)\) )"
       R"(| \[图片:\s*(?P<word>[^\]\r\n]+)\])",
       {"见 \\includegraphics[width=3cm]{media/a.png} 图", "\\includegraphics*  {b c.jpg}",
        "\\includegraphics [w]{x.png}", "![[图 1.png|缩略]]", "![示意](./img/p.gif \"t\")",
        "[图片:\u3000pic 2.jpeg]", "[图片： a.png]", "![a](b\n.png)", "\\includegraphics{a\n}",
        "无图片"}},
  });
}

}  // namespace
}  // namespace kovrin::app

/*
 * Feeds StripMarkdown a table of inputs and compares each whole result with the exact text wanted,
 * blanks at both ends included.
 */
#include "tessel/markdown.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(StripMarkdown, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An input of three blanks comes back through the lead alone: the scan from the front takes them
  // all, so core and trail are empty and md4c is not called.
  const Case cases[] = {
      {"", ""},
      {"plain words", "plain words"},
      {"a **bold** and _em_ ~~gone~~", "a bold and em gone"},
      {"# Heading #", "Heading"},
      {"- item", "item"},
      {"1. first", "first"},
      {"> quoted", "quoted"},
      {"```\ncode\n```", "code"},
      {"see [the page](https://example.com/x \"t\")", "see the page"},
      {"<https://example.com/>", "https://example.com/"},
      {"![a *cat* photo](https://example.com/c.png)", "a cat photo"},
      {"`x * y`", "x * y"},
      {"\\*not em\\*", "*not em*"},
      {"&amp; &lt;b&gt; &#65;&#x42; &copy;", "& <b> AB &copy;"},
      {"&#0; &#x110000;", "\uFFFD \uFFFD"},
      {"<b>raw</b>", "<b>raw</b>"},
      // The blanks around a piece of a message survive, so that neighbouring
      // elements are not glued together.
      {" and ", " and "},
      {"  **x**\t", "  x\t"},
      {"   ", "   "},
      {"para\n\nnext", "para\nnext"},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so the trace names the input that failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripMarkdown(c.in), c.want);
  }
}

}  // namespace
}  // namespace tessel

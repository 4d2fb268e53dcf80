/*
 * Checks tag removal by a table of texts: a tag runs from an opening bracket to the next closing
 * one and must hold something, and a second opening bracket counts as content.
 */
#include <gtest/gtest.h>

#include "screens/about_box.h"

using namespace qen;

TEST(AboutBox, TagsAreRemovedAndWordsKept) {
  struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"<b>Bold</b> and <i>italic</i> words", "Bold and italic words"},
      {"a<br/>b", "ab"},
      {"<a href=\"x\">link</a>", "link"},
      {"1 < 2 and 3 > 2", "1  2"},  // "< 2 and 3 >" reads as a tag
      {"empty <> stays", "empty <> stays"},
      {"unclosed <b", "unclosed <b"},
      {"<<b>>", ">"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(AboutBox::withoutTags(c.given), c.shown) << c.given;
}

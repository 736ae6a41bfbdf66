// Texts made fit for a log line: cut before a character, controls spaced.
#include "platform/utf8text/utf8text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CutBeforeCharacter, NeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
  const struct {
    std::size_t maxBytes;
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},   {5, 3},
               {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf8text::CutBeforeCharacter(text, c.maxBytes), text.substr(0, c.kept)) << c.maxBytes;
  }
}

TEST(CutBeforeCharacter, CutsStrayContinuationBytesAtTheStartToNothing) {
  EXPECT_EQ(utf8text::CutBeforeCharacter("\x80\x80\x80z", 2), std::string_view());
  EXPECT_EQ(utf8text::CutBeforeCharacter("\x80\x80\x80z", 3), std::string_view("\x80\x80\x80"));
}

TEST(SpaceControls, MakesC0AndDelSpacesAndKeepsTheRest) {
  std::string text = std::string("a\nb\r\tc\x1F\x7F", 8) + std::string(1, '\0') + "\xC2\x85 ~";
  utf8text::SpaceControls(text);
  EXPECT_EQ(text, "a b  c   \xC2\x85 ~");
  for (int c = 0; c < 0x100; ++c) {
    EXPECT_EQ(utf8text::IsControl(static_cast<char>(c)), c < 0x20 || c == 0x7F) << c;
  }
}

TEST(SpaceAllControls, MakesEachC1ControlOneSpace) {
  EXPECT_EQ(utf8text::SpaceAllControls("a\xC2\x80"
                                       "b\xC2\x9F"
                                       "c\xC2\xA0"
                                       "d\n\x7F"
                                       "e"),
            "a b c\xC2\xA0"
            "d  e");
  // A lone lead byte at the end stays as it is.
  EXPECT_EQ(utf8text::SpaceAllControls("x\xC2"), "x\xC2");
}

}  // namespace

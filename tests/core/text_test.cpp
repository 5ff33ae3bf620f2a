/*
 * Checks the text helpers on UTF-8 bytes: validation, trimming, counting and cutting by character,
 * case mapping, escaping for LIKE, and conversion from Latin-1 or damaged input. The tests are
 * mostly tables of input and expected output, with ill-formed bytes written as hex escapes. Where
 * a helper cuts or builds text, its output is also passed to is_valid_utf8, so a fault in that
 * check would weaken the other tests too.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallvane::core {
namespace {

TEST(TextUtf8, ValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"privé — € 𝄞", true},
      {"\xC3", false},              // truncated 2-byte sequence
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong, 3 bytes
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},             // lone continuation byte
      {"\xEF\xBF\xBD", true},      // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
  };
  for (const auto& c : cases) {
    // The printed form escapes unprintable bytes, so that a failing row can be read in the log.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    // The last two columns hold the results of trimming at the start alone and at the end alone.
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"  yes  ", "yes", "yes  ", "  yes"},
      {"\t\r\n yes \n", "yes", "yes \n", "\t\r\n yes"},
      {"\u00A0yes\u00A0", "yes", "yes\u00A0", "\u00A0yes"},                  // no-break space
      {"\u3000yes\u3000", "yes", "yes\u3000", "\u3000yes"},                  // ideographic space
      {"\u2003a b\u2009", "a b", "a b\u2009", "\u2003a b"},                  // em space, thin space
      {"\u0085x\u2028", "x", "x\u2028", "\u0085x"},                          // NEL, line separator
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // not White_Space
      {"", "", "", ""},
      {" \u00A0 ", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
  // Ill-formed bytes are kept, not taken for white space.
  EXPECT_EQ(trim(" \xA0 "), "\xA0");
  EXPECT_TRUE(is_unicode_whitespace(U'\u00A0'));
  EXPECT_FALSE(is_unicode_whitespace(U'x'));
}

TEST(TextChars, CountsAndCutsOnCharacterBoundaries) {
  // The four characters have four different encoded lengths, so a count or cut made in bytes would
  // give a wrong answer at nearly each step.
  const std::string_view text = "é€𝄞a";  // 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 1), "é");
  EXPECT_EQ(truncate_chars(text, 2), "é€");
  EXPECT_EQ(truncate_chars(text, 3), "é€𝄞");
  EXPECT_EQ(truncate_chars(text, 4), text);
  EXPECT_EQ(truncate_chars(text, 99), text);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xFF\xFE"), 2u);  // each bad byte counts as one
  // The counts run from zero to past the end. A cut inside a character would leave a truncated
  // sequence, which the check refuses.
  for (std::size_t n = 0; n < 6; ++n) EXPECT_TRUE(is_valid_utf8(truncate_chars(text, n)));
}

TEST(TextCase, AsciiFoldingLeavesOtherBytesAlone) {
  // The accented letter is two bytes above 0x7F, and neither byte is touched. For the same reason
  // the two cases of that letter compare as different below.
  EXPECT_EQ(ascii_lowercase("ÉCOLE Abc-1"), "École abc-1");
  EXPECT_EQ(ascii_uppercase("école abc"), "éCOLE ABC");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-type"));
  EXPECT_FALSE(equals_ignore_ascii_case("É", "é"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
}

TEST(TextLike, WildcardsAndTheEscapeStandForThemselves) {
  EXPECT_EQ(like_literal("50%"), "50\\%");
  EXPECT_EQ(like_literal("a_c"), "a\\_c");
  // The backslash is the escape sign itself and has to be doubled, or it would change the meaning
  // of the character after it.
  EXPECT_EQ(like_literal("c:\\temp"), "c:\\\\temp");
  EXPECT_EQ(like_literal("Huur é"), "Huur é");
  EXPECT_EQ(like_literal(""), "");
}

TEST(TextCase, UnicodeLowerAndUpperCase) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"ÉCOLE", "école", "ÉCOLE"},
      {"Privé Rekening", "privé rekening", "PRIVÉ REKENING"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},  // language-neutral: dotted capital I keeps its dot
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},              // final sigma
      {"straße", "straße", "STRASSE"},
      {"ĲSSELMEER", "ĳsselmeer", "ĲSSELMEER"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(to_lowercase(c.in), c.lower);
    EXPECT_EQ(to_uppercase(c.in), c.upper);
  }
}

TEST(TextLatin1, EveryByteBecomesItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xA0\xFF"), "café \u00A0ÿ");
  EXPECT_EQ(latin1_to_utf8("plain"), "plain");
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string utf8 = latin1_to_utf8(all);
  EXPECT_TRUE(is_valid_utf8(utf8));
  // The 255 bytes give 255 characters but more bytes: 127 stay single and 128 take two each, 383
  // in total.
  EXPECT_EQ(char_count(utf8), 255u);
}

TEST(TextUtf8Lossy, ReplacesEachMaximalBadSubsequence) {
  struct Case {
    std::string_view in, out;
  };
  // Some literals are split because a hex escape swallows the hex digits that follow it: \xFF and
  // b must not join. A cut-off but well-begun sequence gives one mark, while a byte that cannot
  // begin or go on with a sequence gives its own.
  const Case cases[] = {
      {"privé", "privé"},
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"a\xC3", "a\uFFFD"},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\uFFFDx"},                             // one U+FFFD for the truncated euro sign
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong: two bad bytes
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF0\x9F\x98", "\uFFFD"},              // truncated 4-byte sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace tallvane::core

/*
 * Checks conversion between UTF-8 and UTF-16, and the test for well-formed UTF-8. Conversion puts
 * U+FFFD in place of malformed input and carries on, while validation gives one answer for the
 * whole text. The validation table is run through each implementation that utf8_checks() lists, so
 * they are all held to the same answers.
 */
#include "base/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(Utf8Test, ConvertsAndReplacesInvalidInput) {
    struct Case {
        std::string name;
        std::string utf8;
        std::u16string utf16;
    };
    // One U+FFFD stands for a cut-off sequence that was valid so far, so E2 9C gives one. ED A0 80
    // gives three, because A0 may not follow ED and each byte then fails by itself. The literal
    // before "a" is split because the hex escape would otherwise take the letter as a digit.
    const std::vector<Case> cases = {
        {"ascii", "abc", u"abc"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", u"\u00E9\u2713\U0001F600"},
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence keeps the next character", "\xE2\x9C" "a", u"\uFFFDa"},
        {"truncated at the end", "a\xF0\x9F\x98", u"a\uFFFD"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    }

    EXPECT_EQ(utf16_to_utf8(u"\u00E9\u2713\U0001F600"), "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80");
    const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
    const char16_t lone_low[] = {0xDE00, 0};
    EXPECT_EQ(utf16_to_utf8(lone_high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
}

// The check looks at blocks of 16, 32 and 64 bytes and at each byte with the
// three before it, so every sequence is tried at every place in and across
// blocks, and at the very end of the text, where a cut-off sequence must fail:
// by each way the check can run on this processor.
TEST(Utf8Test, ValidatesEverySequenceWhereverItFalls) {
    struct Case {
        std::string name;
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x9C\x93", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"lowest three-byte form", "\xE0\xA0\x80", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"two leads", "\xC3\xC3\xA9", false},
        {"overlong two bytes", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "\xFF", false},
        {"three-byte lead, one continuation", "\xE2\x9C" "a", false},
        {"four-byte lead, two continuations", "\xF0\x9F\x98" "a", false},
        {"five bytes", "\xF0\x9F\x98\x80\x80", false},
    };
    for (const auto& check : utf8_checks()) {
        SCOPED_TRACE(check.name);
        auto is_valid_utf8 = check.valid;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // With 62 bytes before it, for example, a four-byte sequence has two bytes on each
            // side of a 64-byte border.
            for (std::size_t before = 0; before < 70; ++before) {
                const std::string head(before, 'a');
                EXPECT_EQ(is_valid_utf8(head + c.bytes + std::string(70 - before, 'b')), c.valid) << before;
                // Here a valid sequence follows without a gap: it must not hide an error just
                // before it, nor be mistaken for one.
                EXPECT_EQ(is_valid_utf8(head + c.bytes + "\xC3\xA9" + std::string(40, 'b')), c.valid) << before;
            }
        }
        const std::string four = "\xF0\x9F\x98\x80";
        for (std::size_t before = 0; before < 70; ++before) {
            SCOPED_TRACE(before);
            const std::string head(before, 'a');
            for (std::size_t cut = 1; cut < four.size(); ++cut) {
                EXPECT_FALSE(is_valid_utf8(head + four.substr(0, cut)));
                // A complete sequence just before the cut one must not make the ending look
                // finished.
                EXPECT_FALSE(is_valid_utf8(head + "\xC3\xA9" + four.substr(0, cut)));
            }
            // The uncut sequence passes at the same place, so the failures above come from the cut
            // and not from the position.
            EXPECT_TRUE(is_valid_utf8(head + four));
        }
        EXPECT_TRUE(is_valid_utf8(""));
    }
}

}  // namespace
}  // namespace qiv

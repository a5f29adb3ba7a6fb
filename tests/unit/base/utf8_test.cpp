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

}  // namespace
}  // namespace qiv

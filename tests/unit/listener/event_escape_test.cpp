/*
 * Checks that escape_attr and escape_text both turn &, <, > and the double quote into entities,
 * that only escape_text turns a line feed into <br>, and that other bytes, such as tabs, control
 * bytes and UTF-8 sequences, pass through unchanged.
 */
#include "listener/event_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(EventEscapeTest, ReplacesOnlyTheFiveCharactersInOrder) {
    struct Case {
        std::string input;
        std::string attr;
        std::string text;
    };
    // The & of a newly made entity must not be escaped again: "<" gives "&lt;", not "&amp;lt;".
    const Case cases[] = {
        {"", "", ""},
        {"plain 'quoted'\t\r", "plain 'quoted'\t\r", "plain 'quoted'\t\r"},
        {"a&b", "a&amp;b", "a&amp;b"},
        {"<tag attr=\"v\">", "&lt;tag attr=&quot;v&quot;&gt;", "&lt;tag attr=&quot;v&quot;&gt;"},
        {"&lt;", "&amp;lt;", "&amp;lt;"},  // existing entities are escaped again
        {"one\ntwo\n", "one\ntwo\n", "one<br>two<br>"},
        {"\x01\x7f caf\xc3\xa9", "\x01\x7f caf\xc3\xa9", "\x01\x7f caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escape_attr(c.input), c.attr);
        EXPECT_EQ(escape_text(c.input), c.text);
    }
}

}  // namespace
}  // namespace qiv

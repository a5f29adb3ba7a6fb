/*
 * Checks the three parsers that take incoming text apart: split_reply_to separates a sender header
 * from a message, parse_timed_pulse reads the two times and the message of a pulse, and
 * parse_event_line splits a rendered event line into tag, attributes and content. The first always
 * yields a result, falling back to an empty sender; the other two answer nullopt for text that
 * does not fit.
 */
#include "listener/event_parse.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "reference_events.h"

namespace qiv {
namespace {

TEST(EventSplitReplyToTest, TakesTheSenderOffOrLeavesTheTextWhole) {
    struct Case {
        std::string text;
        ReplyTo want;
    };
    // The sender runs from the marker to the first line feed, and the marker counts only at the
    // very start. Trailing line feeds are dropped from the body but carriage returns stay, so
    // "body\r\n" gives "body\r".
    const Case cases[] = {
        {"__REPLY_TO__:alice\nhello\n\n", {"alice", "hello"}},
        {"__REPLY_TO__:alice\nhello", {"alice", "hello"}},
        {"__REPLY_TO__: bob \nline1\nline2\n", {" bob ", "line1\nline2"}},  // sender not trimmed
        {"__REPLY_TO__:\nbody", {"", "body"}},
        {"__REPLY_TO__:alice\n", {"alice", ""}},
        {"__REPLY_TO__:alice", {"", "__REPLY_TO__:alice"}},  // no line feed: no sender
        {"__REPLY_TO__:alice\r\nbody\r\n", {"alice\r", "body\r"}},
        {"plain text\n\n\n", {"", "plain text"}},
        {"\n\n", {"", ""}},
        {"", {"", ""}},
        {"x __REPLY_TO__:alice\nbody", {"", "x __REPLY_TO__:alice\nbody"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_reply_to(c.text), c.want);
    }
}

TEST(EventTimedPulseTest, ParsesWellFormedBodiesAndRejectsTheRest) {
    struct Case {
        std::string body;
        std::optional<TimedPulse> want;
    };
    // After the closing parenthesis one colon and the white space behind it are optional and
    // removed, so "): :: x" leaves ":: x". The literal with the ideographic space is split in two
    // because the f of "fired" is a hex digit and would otherwise join the \x80 escape.
    const Case cases[] = {
        {"TIMED PULSE (target=2025-01-02T03:04:05+00:00; fired=2025-01-02T03:04:06+00:00): stand up",
         TimedPulse{"2025-01-02T03:04:05+00:00", "2025-01-02T03:04:06+00:00", "stand up"}},
        {"TIMED PULSE (target=A;fired=B)tail", TimedPulse{"A", "B", "tail"}},
        {"TIMED PULSE (target=A; \t fired=B ): ", TimedPulse{"A", "B ", ""}},
        {"TIMED PULSE (target=A;\xe3\x80\x80" "fired=B): m", TimedPulse{"A", "B", "m"}},  // ideographic space
        {"TIMED PULSE (target=; fired=): :: x", TimedPulse{"", "", ":: x"}},
        {"TIMED PULSE (target=a(b; fired=c)d): m", TimedPulse{"a(b", "c", "d): m"}},  // first ")" ends the header
        {"TIMED PULSE (target=A; fired=B): line\nnext", TimedPulse{"A", "B", "line\nnext"}},
        {"TIMED PULSE (target=A; other=B): m", std::nullopt},
        {"TIMED PULSE (fired=B; target=A): m", std::nullopt},
        {"TIMED PULSE (target=A fired=B): m", std::nullopt},
        {"TIMED PULSE (target=A; fired=B", std::nullopt},
        {"TIMED PULSE(target=A; fired=B): m", std::nullopt},
        {"timed pulse (target=A; fired=B): m", std::nullopt},
        {" TIMED PULSE (target=A; fired=B): m", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parse_timed_pulse(c.body), c.want);
    }
}

TEST(EventParseLineTest, SplitsTagAttributesAndContent) {
    struct Case {
        std::string line;
        std::optional<EventLineParts> want;
    };
    // White space around the attributes is dropped, but the closing tag must end the line: a
    // single space after it makes the result nullopt. The tag has to be exactly EVENT in capitals,
    // so a part line is not taken for an event.
    const Case cases[] = {
        {"<EVENT type=\"msg\" from=\"a\">hi</EVENT>", EventLineParts{"EVENT", "type=\"msg\" from=\"a\"", "hi"}},
        {"<EVENT   a=\"1\"  >x</EVENT>", EventLineParts{"EVENT", "a=\"1\"", "x"}},
        {"<EVENT>x</EVENT>", EventLineParts{"EVENT", "", "x"}},
        {"<EVENT a=\"1\"></EVENT>", EventLineParts{"EVENT", "a=\"1\"", ""}},
        {"<EVENT-PART seq=\"1/2\">x</EVENT>", std::nullopt},
        {"<event a=\"1\">x</event>", std::nullopt},
        {"<EVENT a=\"1\">x</EVENT> ", std::nullopt},
        {"<EVENT a=\"1\"", std::nullopt},
        {"EVENT a=\"1\">x</EVENT>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_event_line(c.line), c.want);
    }
}

}  // namespace
}  // namespace qiv

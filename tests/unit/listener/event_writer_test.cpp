/*
 * Checks the way from a received message to the lines on standard output. render_event turns
 * sender and body into one event line or hides the message, append_event_lines adds the finished
 * lines to a buffer, cut into parts unless psyche is set, and write_events hands them to a sink in
 * batches. emit_event and emit_events print to stdout. Part ids differ between runs, so
 * comparisons blank them first, and the count that write_events returns covers hidden messages
 * too.
 */
#include "listener/event_writer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/event_escape.h"
#include "reference_events.h"

namespace qiv {
namespace {

// A line feed at the very end adds no empty last line and empty text gives no lines, so the size
// equals the number of printed events or parts.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(EventRenderTest, AppliesTheFirstMatchingRule) {
    const std::string own = "me";
    // Holds characters that need escaping in both times and in the message, so the alarm row shows
    // that they are escaped after the pulse has been taken apart.
    const std::string pulse = "TIMED PULSE (target=T<1>; fired=F&2): wake \"up\"\nnow";
    const std::string event_line = "<EVENT type=\"file_drop\" kind=\"k\" path=\"p\" from=\"x\"></EVENT>";
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        std::optional<std::string> want;
    };
    // The own id decides two rules: a pulse becomes an alarm only from "me", and a notice is shown
    // only from "me". Text that begins with "<EVENT " passes through untouched, even with a raw &
    // or line feed in it, but without the space after the tag name it is an ordinary message and
    // gets escaped.
    const Case cases[] = {
        {"message", "alice", "hi <there> & \"you\"\nbye",
         "<EVENT type=\"msg\" from=\"alice\">hi &lt;there&gt; &amp; &quot;you&quot;<br>bye</EVENT>"},
        {"empty sender", "", "hi", "<EVENT type=\"msg\" from=\"\">hi</EVENT>"},
        {"sender escaped", "a\"<b>&\nc", "x", "<EVENT type=\"msg\" from=\"a&quot;&lt;b&gt;&amp;\nc\">x</EVENT>"},
        {"alarm from own id", own, pulse,
         "<EVENT type=\"alarm\" target-time=\"T&lt;1&gt;\" current-time=\"F&amp;2\">wake &quot;up&quot;<br>now</EVENT>"},
        {"pulse from another id is a message", "alice", pulse, "<EVENT type=\"msg\" from=\"alice\">" + escape_text(pulse) + "</EVENT>"},
        {"malformed pulse from own id is a message", own, "TIMED PULSE (target=A; when=B): m",
         "<EVENT type=\"msg\" from=\"me\">TIMED PULSE (target=A; when=B): m</EVENT>"},
        {"notice from another id hidden", "alice", "x [WORKING_PERCH_NOTICE] y", std::nullopt},
        {"notice from empty sender hidden", "", "[WORKING_PERCH_NOTICE]", std::nullopt},
        {"notice from own id shown", own, "[WORKING_PERCH_NOTICE] busy",
         "<EVENT type=\"msg\" from=\"me\">[WORKING_PERCH_NOTICE] busy</EVENT>"},
        {"event line passes through", "alice", event_line, event_line},
        {"event line from own id passes through", own, "<EVENT a=\"&\">\n<x></EVENT>", "<EVENT a=\"&\">\n<x></EVENT>"},
        {"event lookalike without space is a message", "alice", "<EVENT>x</EVENT>",
         "<EVENT type=\"msg\" from=\"alice\">&lt;EVENT&gt;x&lt;/EVENT&gt;</EVENT>"},
        {"sender compared case-sensitively", "ME", "[WORKING_PERCH_NOTICE]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_event(own, c.sender, c.body), c.want);
    }
}

// The mark goes last in the tag, of a msg line or of its first part line; a
// pulse or a line rendered elsewhere is not a message of the sender's to mark.
TEST(EventRenderTest, AnUrgentMessageCarriesPriorityLastInItsTag) {
    std::string out;
    append_event_lines(out, "me", "lead", "stop <now>", false, true);
    EXPECT_EQ(out, "<EVENT type=\"msg\" from=\"lead\" priority=\"urgent\">stop &lt;now&gt;</EVENT>\n");

    std::string parts;
    append_event_lines(parts, "me", "lead", std::string(1000, 'x'), false, true);
    const auto lines = split_lines(parts);
    // ASSERT, because the checks below index the first line and because an uncut message would not
    // test the part tag.
    ASSERT_GT(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("<EVENT-PART seq=\"1/")) << lines[0];
    EXPECT_NE(lines[0].find(" type=\"msg\" from=\"lead\" priority=\"urgent\">"), std::string::npos) << lines[0];

    std::string pulse;
    append_event_lines(pulse, "me", "me", "TIMED PULSE (target=T; fired=F): up", false, true);
    EXPECT_EQ(pulse, "<EVENT type=\"alarm\" target-time=\"T\" current-time=\"F\">up</EVENT>\n");
}

TEST(EventRenderTest, FileDropEscapesEveryValueAndIsAlwaysEmpty) {
    EXPECT_EQ(render_file_drop("note", "C:/p/\"a&b\".md", "me<1>"),
              "<EVENT type=\"file_drop\" kind=\"note\" path=\"C:/p/&quot;a&amp;b&quot;.md\" from=\"me&lt;1&gt;\"></EVENT>");
}

TEST(EventEmitTest, PrintsRenderedLinesSplitUnlessPsyche) {
    const std::string body = std::string(1000, 'b');
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        bool psyche;
        std::size_t lines;
    };
    // The long body needs 3 lines: with 23 bytes of attributes the first piece holds 321 of its
    // 1000 bytes, the second 345 and the third 334. Line feeds in the short message become <br>,
    // so it stays on one line.
    const Case cases[] = {
        {"short message", "alice", "hi\nthere\n", false, 1},
        {"long message split", "alice", body, false, 3},
        {"long message in psyche mode", "alice", body, true, 1},
        {"long event line split", "alice", "<EVENT type=\"x\">" + body + "</EVENT>", false, 3},
        {"hidden notice", "alice", "[WORKING_PERCH_NOTICE]", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        emit_event("me", c.sender, c.body, c.psyche);
        std::string out = ::testing::internal::GetCapturedStdout();
        auto lines = split_lines(out);
        EXPECT_EQ(lines.size(), c.lines) << out;
        if (c.lines == 1) {
            EXPECT_EQ(out, *render_event("me", c.sender, c.body) + "\n");
        }
        for (const auto& line : lines) {
            EXPECT_TRUE(line.starts_with(c.lines > 1 ? "<EVENT-PART " : "<EVENT ")) << line;
        }
    }
}

// Part ids come from the clock; two renderings are compared with them blanked.
std::string without_part_ids(std::string text) {
    const std::string id = "\" id=\"";
    for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
        // An id is blanked only if the text goes on after it, so a text cut off inside an id never
        // has the replacement run past its end. Eight characters replace eight, so the lengths
        // stay the same.
        if (at + id.size() + 8 < text.size()) text.replace(at + id.size(), 8, "XXXXXXXX");
    }
    return text;
}

// A long message is cut on its unescaped content and its pieces copied from the
// content escaped a stretch at a time; the lines must be those of the whole
// rendered line cut into parts, for bodies of many parts (past the 8 KiB
// stretches), multi-byte characters on the cuts and escapes on every side of them
// (entities cut between two parts).
TEST(EventLinesTest, CutOnTheContentAsTheRenderedLineCutIntoParts) {
    std::string mixed;
    // The growing number changes the length of each round, so the cuts fall at different places
    // within the characters and entities.
    for (int i = 0; mixed.size() < 300000; ++i) {
        mixed += "w\xC3\xA4rd <" + std::to_string(i) + "> & \"\xE2\x82\xAC\"\n\xF0\x9F\x98\x80 ";
    }
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        bool psyche;
    };
    const std::string pulse = "TIMED PULSE (target=09:00; fired=09:01): " + mixed.substr(0, 5000);
    // The 39 in the two limit rows is the frame of a message from "alice". In the row of escapes,
    // 3000 ampersands become 15000 bytes and the first piece of 321 ends one byte into the 65th
    // entity. A sender of 320 bytes makes 338 bytes of attributes, which leaves too little room to
    // cut the line.
    const Case cases[] = {
        {"300 kB of mixed text, about 900 parts", "alice", mixed, false},
        {"the same in psyche mode, one line", "alice", mixed, true},
        {"an alarm from the own id", "me", pulse, false},
        {"a long event line as it came", "alice", "<EVENT type=\"x\" a=\"1\">" + mixed.substr(0, 9000) + "</EVENT>",
         false},
        {"one byte over the limit", "alice", std::string(400 - 39 + 1, 'a'), false},
        {"at the limit", "alice", std::string(400 - 39, 'a'), false},
        {"escapes only", "alice", std::string(3000, '&'), false},
        {"a sender long enough to keep the line whole", std::string(320, 's'), mixed.substr(0, 2000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want;
        // The expected text takes the slow way, rendering the whole line and then cutting it. A
        // limit of SIZE_MAX is never exceeded, which gives the single line of psyche mode.
        for (const auto& line : chunk_event(*render_event("me", c.sender, c.body), c.psyche ? SIZE_MAX : 400)) {
            want += line + "\n";
        }
        // Text already in the buffer has to survive, since the function appends.
        std::string got = "kept ";
        append_event_lines(got, "me", c.sender, c.body, c.psyche);
        ASSERT_TRUE(got.starts_with("kept "));
        EXPECT_EQ(without_part_ids(got.substr(5)), without_part_ids(want));
    }
}

TEST(EventLinesTest, BatchIsPrintedInOrderAndCountsHiddenMessagesAsHandedOn) {
    const std::string big(3 << 20, 'x');  // past one write's worth of lines
    const EventMessage batch[] = {
        {"alice", "first"},
        {"alice", "[WORKING_PERCH_NOTICE] hidden"},
        {"bob", big},
        {"", "last"},
    };
    std::string want;
    // The hidden notice adds nothing here, yet the returned count below has to include it.
    for (const auto& message : batch) append_event_lines(want, "me", message.sender, message.body, false);
    ::testing::internal::CaptureStdout();
    std::size_t printed = emit_events("me", batch, false);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, std::size(batch));
    // The sizes can be compared without blanking because part ids have a fixed width.
    EXPECT_EQ(out.size(), want.size());
    EXPECT_EQ(without_part_ids(out), without_part_ids(want));
    EXPECT_TRUE(out.starts_with("<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n<EVENT-PART seq=\"1/"));
    EXPECT_TRUE(out.ends_with("<EVENT type=\"msg\" from=\"\">last</EVENT>\n"));
}

// Each write holds whole lines; a write that falls short stops the batch, and only
// the messages wholly before the shortfall count as written.
TEST(EventLinesTest, WritesHoldWholeLinesAndAShortWriteCountsOnlyWholeMessages) {
    const std::string long_body(5000, 'y');  // 15 part lines
    const EventMessage batch[] = {
        {"alice", "first"},
        {"alice", long_body},
        {"alice", "[WORKING_PERCH_NOTICE] hidden"},
        {"bob", "last"},
    };
    std::string all;
    for (const auto& message : batch) append_event_lines(all, "me", message.sender, message.body, false);
    const std::size_t first_end = std::string("<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n").size();
    // The hidden notice leaves no bytes, so the long message ends right where the last line
    // begins.
    const std::size_t long_end = all.size() - std::string("<EVENT type=\"msg\" from=\"bob\">last</EVENT>\n").size();
    struct Case {
        std::string name;
        std::size_t taken;  // bytes the sink takes before it falls short
        std::size_t want;
    };
    // A message counts once all its bytes are taken. At long_end the count is 3 and not 2, because
    // the hidden notice has no bytes left to write; one byte less than everything still gives 3,
    // since the last line is incomplete.
    const Case cases[] = {
        {"nothing taken", 0, 0},
        {"the first line short by a byte", first_end - 1, 0},
        {"the first message whole", first_end, 1},
        {"inside the long message's second part", all.find('\n', first_end) + 1 + 100, 1},
        {"the long message whole; the hidden one after it counts as handed on", long_end, 3},
        {"all but the last byte", all.size() - 1, 3},
        {"everything", all.size(), 4},
    };
    // The count must not depend on how lines are grouped: with 1 each write holds a single line,
    // with 600 several part lines can share a write, and the last is the size named by the writer
    // itself.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{600}, kEventWriteBytes}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", writes of " + std::to_string(chunk) + " bytes");
            std::string taken;
            auto sink = [&](std::string_view lines) {
                EXPECT_TRUE(lines.ends_with('\n'));
                if (chunk == 1) {
                    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
                }
                // taken never grows past c.taken, so the subtraction cannot wrap. Returning less
                // than was offered is how the sink reports a shortfall.
                const std::size_t take = std::min(lines.size(), c.taken - taken.size());
                taken += lines.substr(0, take);
                return take;
            };
            EXPECT_EQ(write_events("me", batch, false, sink, chunk), c.want);
            // What arrived must be exactly the leading bytes of the full output, with no line
            // lost, repeated or out of order.
            EXPECT_EQ(without_part_ids(taken), without_part_ids(all.substr(0, c.taken)));
        }
    }
}

}  // namespace
}  // namespace qiv

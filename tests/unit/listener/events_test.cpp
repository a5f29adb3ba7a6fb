/*
 * Checks how a message becomes printed event lines: reading a sender or timed pulse out of the
 * text, escaping and rendering it, cutting long lines into numbered parts and writing batches.
 * parse_part_line takes a part apart again, so the splitting tests can join the pieces and compare
 * them with the original content. Later tests use the simpler functions as the yardstick:
 * append_event_lines is held against render_event followed by chunk_event, and emit_events and
 * write_events against append_event_lines. Part ids can differ between two renderings, so
 * without_part_ids blanks them before such comparisons.
 */
#include "listener/events.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

bool is_lower_hex_id(const std::string& id) {
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// True when a cut before this byte would split a UTF-8 character, since continuation bytes have
// the form 10xxxxxx. In "é" (C3 A9) index 1 is inside and index 0 is not. The end of the text
// counts as a clean cut, which the last part of a split relies on.
bool cuts_inside_character(const std::string& text, std::size_t index) {
    return index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80;
}

// A final line feed adds no empty line: "a\nb\n" gives two lines and "" gives none, so the result
// can be compared directly with the number of printed lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One part line taken apart again, so tests can check the pieces against the
// original content.
struct PartLine {
    std::size_t number = 0;
    std::size_t count = 0;
    std::string id;
    // Filled for the first part of a split; later parts carry no attributes and leave it empty.
    std::string attributes;
    std::string piece;
};

// Walks the line from left to right, each offset building on the one before. For seq="2/12"
// id="0a1b2c3d" it yields number 2, count 12 and that id. The attributes must hold no raw ">",
// because the first one after the id is taken as the end of the opening tag.
PartLine parse_part_line(const std::string& line) {
    const std::string open = "<EVENT-PART seq=\"";
    const std::string close = "</EVENT-PART>";
    EXPECT_TRUE(line.starts_with(open)) << line;
    EXPECT_TRUE(line.ends_with(close)) << line;
    PartLine part;
    std::size_t slash = line.find('/', open.size());
    std::size_t quote = line.find('"', slash);
    part.number = std::stoul(line.substr(open.size(), slash - open.size()));
    part.count = std::stoul(line.substr(slash + 1, quote - slash - 1));
    const std::string id_open = "\" id=\"";
    EXPECT_EQ(line.compare(quote, id_open.size(), id_open), 0) << line;
    part.id = line.substr(quote + id_open.size(), 8);
    std::size_t after_id = quote + id_open.size() + 8 + 1;  // past the closing quote
    std::size_t gt = line.find('>', after_id);
    // Without attributes the ">" stands right at after_id, so the field stays empty. Otherwise a
    // space comes first and the attributes run up to the ">".
    if (gt > after_id) {
        part.attributes = line.substr(after_id + 1, gt - after_id - 1);  // skip the separating space
    }
    // The piece is what remains between the ">" and the closing tag; the final 1 accounts for the
    // ">" itself.
    part.piece = line.substr(gt + 1, line.size() - close.size() - gt - 1);
    return part;
}

// Nothing is escaped here, so callers pass plain or already escaped text. With a five-byte sender
// and empty content the line is 39 bytes long, a figure the length tests build on.
std::string message_line(const std::string& sender, const std::string& content) {
    return "<EVENT type=\"msg\" from=\"" + sender + "\">" + content + "</EVENT>";
}

// The ampersands of the input must be replaced without touching those the other replacements add:
// "<" has to end as "&lt;", not "&amp;lt;". Attribute and text escaping differ in the line feed
// alone, which becomes <br> in text and stays as it is in an attribute.
TEST(EventEscapeTest, ReplacesOnlyTheFiveCharactersInOrder) {
    struct Case {
        std::string input;
        std::string attr;
        std::string text;
    };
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

// The marker counts at the very start of the text, and the sender runs to the first line feed.
// Trailing line feeds are dropped from the remaining text, but carriage returns are kept. The
// sender has to be split off first: if "__REPLY_TO__:alice\n" lost its line feed beforehand, it
// would read as text without a sender.
TEST(EventSplitReplyToTest, TakesTheSenderOffOrLeavesTheTextWhole) {
    struct Case {
        std::string text;
        ReplyTo want;
    };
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

// The header must match in case, spacing and field order, with white space optional after the
// semicolon. After the closing bracket one colon and the white space around the message start are
// dropped, so "): :: x" leaves ":: x", while ")tail" is accepted without a colon.
TEST(EventTimedPulseTest, ParsesWellFormedBodiesAndRejectsTheRest) {
    struct Case {
        std::string body;
        std::optional<TimedPulse> want;
    };
    // In the ideographic space case the literal is broken in two because a hex escape takes as
    // many hex digits as follow; unbroken, \x80 would swallow the "f" of "fired".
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

// White space around the attributes is trimmed, but nothing may follow the closing tag, not even a
// space. A bare <EVENT> parses here with empty attributes, although render_event treats the same
// text as an ordinary message because it lacks the space after the tag name.
TEST(EventParseLineTest, SplitsTagAttributesAndContent) {
    struct Case {
        std::string line;
        std::optional<EventLineParts> want;
    };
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

// The sender decides between rules: the same pulse text is an alarm from the own id and a message
// from another, and a notice is shown from the own id and hidden from others. A body that is
// already an event line is passed on unescaped, so its "&" and line feeds survive.
TEST(EventRenderTest, AppliesTheFirstMatchingRule) {
    const std::string own = "me";
    // Each of the three fields holds characters that need escaping, so a field copied raw into the
    // alarm line would show up.
    const std::string pulse = "TIMED PULSE (target=T<1>; fired=F&2): wake \"up\"\nnow";
    const std::string event_line = "<EVENT type=\"file_drop\" kind=\"k\" path=\"p\" from=\"x\"></EVENT>";
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        // No value means the message is hidden and nothing is to be printed for it.
        std::optional<std::string> want;
    };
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

// The kind, path and sender all become attributes, leaving the content empty. That also means a
// long file drop has nothing to cut, which the test of unsplittable lines uses.
TEST(EventRenderTest, FileDropEscapesEveryValueAndIsAlwaysEmpty) {
    EXPECT_EQ(render_file_drop("note", "C:/p/\"a&b\".md", "me<1>"),
              "<EVENT type=\"file_drop\" kind=\"note\" path=\"C:/p/&quot;a&amp;b&quot;.md\" from=\"me&lt;1&gt;\"></EVENT>");
}

TEST(EventPartIdTest, IsEightLowercaseHexDigits) {
    // Checks the shape of each id, not that ids differ from one another.
    for (int i = 0; i < 50; ++i) {
        std::string id = make_part_id();
        ASSERT_TRUE(is_lower_hex_id(id)) << id;
    }
}

TEST(EventChunkTest, LineAtTheLimitIsWholeOneByteMoreIsSplit) {
    const std::string head = message_line("abcde", "");
    // The content is 400 - 39 = 361 bytes, which brings the whole line to exactly the limit.
    std::string at_limit = message_line("abcde", std::string(kEventPartLimit - head.size(), 'x'));
    ASSERT_EQ(at_limit.size(), 400u);
    EXPECT_EQ(chunk_event(at_limit, kEventPartLimit), std::vector<std::string>{at_limit});

    std::string over = message_line("abcde", std::string(kEventPartLimit - head.size() + 1, 'x'));
    ASSERT_EQ(over.size(), 401u);
    auto parts = chunk_event(over, kEventPartLimit);
    ASSERT_EQ(parts.size(), 2u);
    // The first piece gets what the limit leaves after 56 bytes and the attributes
    // (23 bytes for a 5-byte sender).
    auto first = parse_part_line(parts[0]);
    EXPECT_EQ(first.attributes, "type=\"msg\" from=\"abcde\"");
    EXPECT_EQ(first.piece.size(), 400u - 56u - 23u);
    // With 362 bytes of content and 321 in the first piece, the second holds the remaining 41.
    EXPECT_EQ(parse_part_line(parts[1]).piece.size(), over.size() - head.size() - first.piece.size());
}

TEST(EventChunkTest, PartsKeepEveryInvariantOverManyLengthsAndTexts) {
    // Mixed widths so that budget ends land inside 2-, 3- and 4-byte characters,
    // and entities that may be cut between parts.
    const std::vector<std::string> alphabets = {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x90\xa6",
                                                "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\xa6&amp;<br>"};
    const std::vector<std::string> senders = {"", "abcde", std::string(200, 's')};
    for (const auto& sender : senders) {
        // Must repeat the attribute layout of message_line exactly, since the first part is
        // expected to carry it unchanged.
        const std::string attributes = "type=\"msg\" from=\"" + sender + "\"";
        for (const auto& alphabet : alphabets) {
            std::string content;
            while (content.size() < 5000) {
                std::string line = message_line(sender, content);
                SCOPED_TRACE("sender " + std::to_string(sender.size()) + " bytes, content " +
                             std::to_string(content.size()) + " bytes of '" + alphabet + "'");
                auto parts = chunk_event(line, kEventPartLimit);
                // A line within the limit comes back as it is, without part markup or an id.
                if (line.size() <= kEventPartLimit) {
                    ASSERT_EQ(parts, std::vector<std::string>{line});
                } else {
                    std::string joined;
                    std::set<std::string> ids;
                    for (std::size_t i = 0; i < parts.size(); ++i) {
                        ASSERT_LE(parts[i].size(), kEventPartLimit) << parts[i];
                        auto part = parse_part_line(parts[i]);
                        EXPECT_EQ(part.number, i + 1);
                        EXPECT_EQ(part.count, parts.size());
                        EXPECT_TRUE(is_lower_hex_id(part.id)) << part.id;
                        ids.insert(part.id);
                        EXPECT_EQ(part.attributes, i == 0 ? attributes : "");
                        // Stops here on an empty piece, because parts that carry nothing would
                        // still use up sequence numbers.
                        ASSERT_FALSE(part.piece.empty());
                        // Full pieces fill their budget up to the last whole character.
                        std::size_t budget = i == 0 ? kEventPartLimit - 56 - attributes.size() : kEventPartLimit - 55;
                        EXPECT_LE(part.piece.size(), budget);
                        // A UTF-8 character has at most four bytes, so backing off to its start
                        // gives up at most three. With a budget of 345 a piece may hold 342 bytes,
                        // as 342 + 4 is still above 345. The last part is exempt because it takes
                        // whatever is left.
                        if (i + 1 < parts.size()) {
                            EXPECT_GT(part.piece.size() + 4, budget);
                        }
                        // joined does not include this piece yet, so the sum is the offset in the
                        // content where the next part begins. Entities may be cut there,
                        // characters may not.
                        EXPECT_FALSE(cuts_inside_character(content, joined.size() + part.piece.size()));
                        joined += part.piece;
                    }
                    // All parts of one line share one id, which is what ties them together for a
                    // reader.
                    EXPECT_EQ(ids.size(), 1u);
                    ASSERT_EQ(joined, content);
                }
                content += alphabet;
                content += std::string(content.size() % 7, 'y');  // vary the phase of the boundaries
            }
        }
    }
}

TEST(EventChunkTest, PartNumbersAboveNineArePlainDecimal) {
    // No attributes: the first part carries 344 bytes, every later one 345.
    std::string line = "<EVENT>" + std::string(344 + 10 * 345 + 1, 'z') + "</EVENT>";
    auto parts = chunk_event(line, kEventPartLimit);
    ASSERT_EQ(parts.size(), 12u);
    EXPECT_TRUE(parts[0].starts_with("<EVENT-PART seq=\"1/12\" id=\"")) << parts[0];
    EXPECT_TRUE(parts[9].starts_with("<EVENT-PART seq=\"10/12\" id=\"")) << parts[9];
    EXPECT_EQ(parse_part_line(parts[11]).piece, "z");
}

TEST(EventChunkTest, LinesThatCannotBeSplitArePrintedWhole) {
    struct Case {
        std::string name;
        std::string line;
    };
    // 312 bytes of attributes still leave a 32-byte first piece; 313 do not.
    const std::string attrs_313 = "k=\"" + std::string(309, 'v') + "\"";
    const Case cases[] = {
        {"attributes longer than 312 bytes",
         "<EVENT " + attrs_313 + ">" + std::string(500, 'c') + "</EVENT>"},
        {"long file drop with empty content", render_file_drop("note", std::string(450, 'p'), "me")},
        {"not an event line", std::string(900, 'q')},
        {"other tag", "<EVENT-PART a=\"1\">" + std::string(900, 'q') + "</EVENT>"},
        {"empty content padded with white space", "<EVENT a=\"1\"" + std::string(450, ' ') + "></EVENT>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sure the line really is too long; a shorter one would come back whole for a
        // different reason and prove nothing.
        ASSERT_GT(c.line.size(), kEventPartLimit);
        EXPECT_EQ(chunk_event(c.line, kEventPartLimit), std::vector<std::string>{c.line});
    }

    const std::string attrs_312 = "k=\"" + std::string(308, 'v') + "\"";
    auto parts = chunk_event("<EVENT " + attrs_312 + ">" + std::string(100, 'c') + "</EVENT>", kEventPartLimit);
    // The 100 bytes of content split into 32 and 68.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parse_part_line(parts[0]).attributes, attrs_312);
    EXPECT_EQ(parse_part_line(parts[0]).piece.size(), 32u);
    EXPECT_LE(parts[0].size(), kEventPartLimit);
}

// Sizes are unsigned, so taking 56 bytes and the attributes from a small limit would wrap round to
// a huge budget.
TEST(EventChunkTest, SmallLimitsNeverUnderflow) {
    std::string line = message_line("abcde", std::string(300, 'x'));
    // At 87 a later part would have 32 bytes of room, but the first has just 87 - 56 - 23 = 8, so
    // the line still stays whole.
    for (std::size_t limit : {0u, 10u, 55u, 86u, 87u}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(chunk_event(line, limit), std::vector<std::string>{line});
    }
}

TEST(EventEmitTest, PrintsRenderedLinesSplitUnlessPsyche) {
    const std::string body = std::string(1000, 'b');
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        bool psyche;
        // The expected number of printed lines. For 1000 bytes from "alice" the pieces are 321,
        // 345 and 334 bytes, hence three; a hidden notice prints none.
        std::size_t lines;
    };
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
        // A single line must be the full rendering plus one line feed, which also shows that
        // psyche mode prints the long message uncut.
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
    // The replacement is as long as the id it covers, so offsets stay valid and the size of the
    // text does not change. An id too close to the end of the text is left alone.
    for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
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
    for (int i = 0; mixed.size() < 300000; ++i) {
        // The growing number changes the width of each repetition, so cuts fall at ever different
        // places among the characters and escapes.
        mixed += "w\xC3\xA4rd <" + std::to_string(i) + "> & \"\xE2\x82\xAC\"\n\xF0\x9F\x98\x80 ";
    }
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
        bool psyche;
    };
    const std::string pulse = "TIMED PULSE (target=09:00; fired=09:01): " + mixed.substr(0, 5000);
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
        // A limit of SIZE_MAX keeps any line whole, which is what psyche mode should print.
        for (const auto& line : chunk_event(*render_event("me", c.sender, c.body), c.psyche ? SIZE_MAX : 400)) {
            want += line + "\n";
        }
        // The text already in the buffer shows that append_event_lines adds to it rather than
        // replacing it.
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
    for (const auto& message : batch) append_event_lines(want, "me", message.sender, message.body, false);
    ::testing::internal::CaptureStdout();
    std::size_t printed = emit_events("me", batch, false);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The hidden notice counts too, so the result is the number of messages dealt with, here four,
    // and not the number printed.
    EXPECT_EQ(printed, std::size(batch));
    EXPECT_EQ(out.size(), want.size());
    EXPECT_EQ(without_part_ids(out), without_part_ids(want));
    EXPECT_TRUE(out.starts_with("<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n<EVENT-PART seq=\"1/"));
    EXPECT_TRUE(out.ends_with("<EVENT type=\"msg\" from=\"\">last</EVENT>\n"));
}

// Each write holds whole lines; a write that falls short stops the batch, and only
// the messages wholly before the shortfall count as written.
TEST(EventLinesTest, WritesHoldWholeLinesAndAShortWriteCountsOnlyWholeMessages) {
    // The first part takes 321 bytes, thirteen more take 345 each, and the last holds the
    // remaining 194.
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
    // The hidden message adds no bytes, so the long message ends where the last line begins.
    const std::size_t long_end = all.size() - std::string("<EVENT type=\"msg\" from=\"bob\">last</EVENT>\n").size();
    struct Case {
        std::string name;
        std::size_t taken;  // bytes the sink takes before it falls short
        std::size_t want;
    };
    // A message counts once its last line feed has been taken, so missing one byte of the final
    // line gives 3 rather than 4. The cut 100 bytes into the second part lies beyond the 35 bytes
    // that end with its id, so blanking still finds that id complete.
    const Case cases[] = {
        {"nothing taken", 0, 0},
        {"the first line short by a byte", first_end - 1, 0},
        {"the first message whole", first_end, 1},
        {"inside the long message's second part", all.find('\n', first_end) + 1 + 100, 1},
        {"the long message whole; the hidden one after it counts as handed on", long_end, 3},
        {"all but the last byte", all.size() - 1, 3},
        {"everything", all.size(), 4},
    };
    // The smallest size forces one line per write, 600 can join short lines, and the last is the
    // library's own constant. The count must be the same for all of them.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{600}, kEventWriteBytes}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", writes of " + std::to_string(chunk) + " bytes");
            std::string taken;
            auto sink = [&](std::string_view lines) {
                EXPECT_TRUE(lines.ends_with('\n'));
                if (chunk == 1) {
                    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
                }
                // Takes no more than the bytes still allowed. taken never grows past c.taken, so
                // the subtraction cannot wrap, and once the allowance is used up the sink answers
                // 0, which is a short write as well.
                const std::size_t take = std::min(lines.size(), c.taken - taken.size());
                taken += lines.substr(0, take);
                return take;
            };
            EXPECT_EQ(write_events("me", batch, false, sink, chunk), c.want);
            // The bytes taken must be the exact start of the full output, so nothing is skipped,
            // repeated or written after the shortfall.
            EXPECT_EQ(without_part_ids(taken), without_part_ids(all.substr(0, c.taken)));
        }
    }
}

}  // namespace
}  // namespace qiv

/*
 * Checks how chunk_event cuts an event line longer than a limit into numbered EVENT-PART lines.
 * Each part line is taken apart again by parse_part_line, and the pieces are compared with the
 * content that went in. The parts of one event share an id, only the first carries the attributes,
 * and the pieces joined in order give back the content. Lines that fit, or that cannot be cut,
 * come back as a single unchanged line.
 */
#include "listener/event_parts.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/event_writer.h"
#include "reference_events.h"

namespace qiv {
namespace {

bool is_lower_hex_id(const std::string& id) {
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut before one splits a character. In
// "\xc3\xa9", index 1 gives 0xA9 & 0xC0 = 0x80 and is inside, while index 0 gives 0xC0 and is not.
// An index at the end of the text is never inside.
bool cuts_inside_character(const std::string& text, std::size_t index) {
    return index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80;
}

// One part line taken apart again, so tests can check the pieces against the
// original content.
struct PartLine {
    // Counts from 1, as written in the seq attribute.
    std::size_t number = 0;
    std::size_t count = 0;
    std::string id;
    // Stays empty when the tag closes straight after the id.
    std::string attributes;
    std::string piece;
};

// Relies on the fixed order seq, id, attributes and on an id of 8 characters. The checks are
// EXPECT because gtest's ASSERT macros need a function that returns void.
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
    // With seq "1/2" the quote after the 2 is at 20, the id fills 26 to 33 and its closing quote
    // is at 34, so after_id is 35. A '>' right there means no attributes; otherwise a space stands
    // there and they begin at 36.
    std::size_t after_id = quote + id_open.size() + 8 + 1;  // past the closing quote
    std::size_t gt = line.find('>', after_id);
    if (gt > after_id) {
        part.attributes = line.substr(after_id + 1, gt - after_id - 1);  // skip the separating space
    }
    part.piece = line.substr(gt + 1, line.size() - close.size() - gt - 1);
    return part;
}

// Inserts both strings as they are, so they have to be escaped already. The frame takes 34 bytes,
// or 39 with a sender of 5 bytes.
std::string message_line(const std::string& sender, const std::string& content) {
    return "<EVENT type=\"msg\" from=\"" + sender + "\">" + content + "</EVENT>";
}

TEST(EventPartIdTest, IsEightLowercaseHexDigits) {
    for (int i = 0; i < 50; ++i) {
        std::string id = make_part_id();
        ASSERT_TRUE(is_lower_hex_id(id)) << id;
    }
}

TEST(EventChunkTest, LineAtTheLimitIsWholeOneByteMoreIsSplit) {
    const std::string head = message_line("abcde", "");
    // The 39-byte frame leaves room for 361 bytes of content within the limit of 400.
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
    // 362 bytes of content less the 321 in the first piece leave 41 for the second.
    EXPECT_EQ(parse_part_line(parts[1]).piece.size(), over.size() - head.size() - first.piece.size());
}

TEST(EventChunkTest, PartsKeepEveryInvariantOverManyLengthsAndTexts) {
    // Mixed widths so that budget ends land inside 2-, 3- and 4-byte characters,
    // and entities that may be cut between parts.
    const std::vector<std::string> alphabets = {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x90\xa6",
                                                "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\xa6&amp;<br>"};
    // The senders vary the first part's room: attributes take 18 bytes with an empty sender and
    // 218 with the longest, which leaves 326 or 126 bytes for the first piece.
    const std::vector<std::string> senders = {"", "abcde", std::string(200, 's')};
    for (const auto& sender : senders) {
        const std::string attributes = "type=\"msg\" from=\"" + sender + "\"";
        for (const auto& alphabet : alphabets) {
            std::string content;
            while (content.size() < 5000) {
                std::string line = message_line(sender, content);
                SCOPED_TRACE("sender " + std::to_string(sender.size()) + " bytes, content " +
                             std::to_string(content.size()) + " bytes of '" + alphabet + "'");
                auto parts = chunk_event(line, kEventPartLimit);
                if (line.size() <= kEventPartLimit) {
                    ASSERT_EQ(parts, std::vector<std::string>{line});
                } else {
                    std::string joined;
                    std::set<std::string> ids;
                    for (std::size_t i = 0; i < parts.size(); ++i) {
                        // The part tags and the id take 47 bytes, and the budget sets aside 8 more
                        // for the digits of the two numbers, which makes 55. The first part needs
                        // 56 because a space precedes its attributes.
                        ASSERT_LE(parts[i].size(), kEventPartLimit) << parts[i];
                        auto part = parse_part_line(parts[i]);
                        EXPECT_EQ(part.number, i + 1);
                        EXPECT_EQ(part.count, parts.size());
                        EXPECT_TRUE(is_lower_hex_id(part.id)) << part.id;
                        ids.insert(part.id);
                        EXPECT_EQ(part.attributes, i == 0 ? attributes : "");
                        ASSERT_FALSE(part.piece.empty());
                        // Full pieces fill their budget up to the last whole character.
                        std::size_t budget = i == 0 ? kEventPartLimit - 56 - attributes.size() : kEventPartLimit - 55;
                        EXPECT_LE(part.piece.size(), budget);
                        if (i + 1 < parts.size()) {
                            // A UTF-8 character has at most 4 bytes, so backing off to a character
                            // boundary leaves at most 3 bytes unused. The last piece is exempt
                            // because it holds whatever remains.
                            EXPECT_GT(part.piece.size() + 4, budget);
                        }
                        // The sum is the offset in the content where this piece ends, since joined
                        // does not include the piece yet.
                        EXPECT_FALSE(cuts_inside_character(content, joined.size() + part.piece.size()));
                        joined += part.piece;
                    }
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
    // The content is 344 + 3450 + 1 = 3795 bytes: eleven full pieces and one byte for the twelfth.
    // Two-digit numbers do not shrink a piece, because their digits are already set aside.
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
    // Each line is over the limit but offers nothing to cut: the first leaves a piece of only 400
    // - 56 - 313 = 31 bytes, two have empty content, and the other two do not parse as event
    // lines.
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
        ASSERT_GT(c.line.size(), kEventPartLimit);
        EXPECT_EQ(chunk_event(c.line, kEventPartLimit), std::vector<std::string>{c.line});
    }

    const std::string attrs_312 = "k=\"" + std::string(308, 'v') + "\"";
    auto parts = chunk_event("<EVENT " + attrs_312 + ">" + std::string(100, 'c') + "</EVENT>", kEventPartLimit);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parse_part_line(parts[0]).attributes, attrs_312);
    EXPECT_EQ(parse_part_line(parts[0]).piece.size(), 32u);
    EXPECT_LE(parts[0].size(), kEventPartLimit);
}

TEST(EventChunkTest, SmallLimitsNeverUnderflow) {
    std::string line = message_line("abcde", std::string(300, 'x'));
    // The sizes are unsigned, so subtracting 56 from a limit of 0 or 10 would wrap to a huge
    // budget. Even at 87 the first piece would get 87 - 56 - 23 = 8 bytes, below the minimum of
    // 32, so the line stays whole.
    for (std::size_t limit : {0u, 10u, 55u, 86u, 87u}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(chunk_event(line, limit), std::vector<std::string>{line});
    }
}

}  // namespace
}  // namespace qiv

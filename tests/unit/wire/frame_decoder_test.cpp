/*
 * Feeds byte streams to a FrameDecoder and checks what it reports: status, bytes consumed, text
 * and error, and how much memory its text buffer holds along the way. Frames here are a four-byte
 * big-endian length followed by that many bytes of UTF-8. The first test runs each stream through
 * a helper at several piece sizes, so a result that depends on where the input was cut shows up as
 * a mismatch. The other two drive a decoder directly, because they need to look at its capacity
 * part way through a frame.
 */
#include "wire/frame_decoder.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_frames.h"

namespace qiv {
namespace {

struct Decoded {
    FrameDecoder::Status status;
    std::size_t used;
    std::string text;
    std::string error;
};

// Piece must be above zero, or the loop would feed empty views forever. A feed that takes less
// than a full piece ends the loop: either the stream ran out or the decoder stopped at the end of
// its frame, and used then shows exactly where.
Decoded decode(std::string_view stream, std::size_t piece) {
    FrameDecoder decoder;
    std::size_t used = 0;
    while (used < stream.size() && decoder.status() == FrameDecoder::Status::need_more) {
        std::size_t took = decoder.feed(stream.substr(used, piece));
        used += took;
        if (took < piece) break;
    }
    return {decoder.status(), used, decoder.text(), decoder.error()};
}

TEST(FrameDecoderTest, DecodesTheSameInAnyPiecesAndNeverPastTheFrame) {
    using S = FrameDecoder::Status;
    struct Case {
        std::string name;
        std::string stream;
        S status;
        std::size_t used;
        std::string text;
        std::string error;
    };
    const std::string frame = encode_frame("bob", "hi \xC3\xBC");
    // Long enough to be checked in several pieces while it arrives, with
    // characters of every length across the pieces' ends.
    std::string long_text;
    while (long_text.size() < 200000) long_text += "x\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::string spoilt = long_text;
    // The pattern is 10 bytes long, so offset 150001 is the lead byte of a two-byte character;
    // 0xFF can occur nowhere in UTF-8.
    spoilt[150001] = '\xFF';
    // Dropping one byte leaves the final four-byte character with three, which only the end of the
    // frame can reveal as an error.
    const std::string cut_short = long_text.substr(0, long_text.size() - 1);
    auto framed = [](const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        // Most significant byte first: 200000 is 0x00030D40, giving 00 03 0D 40.
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               text;
    };
    // Streams containing zero bytes pass an explicit size, since the plain constructor would stop
    // at the first one. A refused length consumes just its 4 bytes, while bad UTF-8 is expected to
    // fail only once the whole text has been consumed, even when the bad byte comes early.
    const Case cases[] = {
        {"a whole frame, then bytes of no one's", frame + "trailing", S::complete, frame.size(),
         "__REPLY_TO__:bob\nhi \xC3\xBC\n", ""},
        {"an empty text", std::string("\0\0\0\0rest", 8), S::complete, 4, "", ""},
        {"half a length", std::string("\0\0", 2), S::need_more, 2, "", ""},
        {"half a text", std::string("\0\0\0\x05" "abc", 7), S::need_more, 7, "", ""},
        {"one above the limit, refused before the text",
         std::string("\x01\x00\x00\x01", 4) + "text", S::failed, 4, "", "Message too large: 16777217 bytes"},
        {"the largest length", "\xFF\xFF\xFF\xFF", S::failed, 4, "", "Message too large: 4294967295 bytes"},
        {"a lone surrogate", std::string("\0\0\0\x03\xED\xA0\x80", 7), S::failed, 7, "\xED\xA0\x80",
         "stream did not contain valid UTF-8"},
        {"a long text", framed(long_text), S::complete, long_text.size() + 4, long_text, ""},
        {"a long text spoilt past its first pieces", framed(spoilt), S::failed, spoilt.size() + 4, "",
         "stream did not contain valid UTF-8"},
        {"a long text ending inside a character", framed(cut_short), S::failed, cut_short.size() + 4, "",
         "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every multi-byte character, and 3 also splits the length
        // itself. With 65537 the long streams take four feeds, and short ones arrive whole.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65537}, c.stream.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            auto got = decode(c.stream, piece);
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.used, c.used);
            // Text is compared for complete frames only; what a partial or failed frame leaves in
            // the buffer is not pinned down.
            if (c.status == S::complete) {
                EXPECT_EQ(got.text, c.text);
            }
            EXPECT_EQ(got.error, c.error);
        }
    }
}

TEST(FrameDecoderTest, ALargeAnnouncedLengthReservesNothingUntilTheTextComes) {
    // A peer that announces 16 MiB and sends nothing more must not cost 16 MiB.
    FrameDecoder decoder;
    // 0x01000000 is 16777216, exactly the limit, so the length is accepted and the whole text is
    // still wanted.
    decoder.feed(std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(decoder.status(), FrameDecoder::Status::need_more);
    EXPECT_EQ(decoder.wanted(), kMaxFrameBytes);
    EXPECT_LT(decoder.text().capacity(), std::size_t{1} << 20);
}

// What a connection holds grows with what its peer has sent (at most twice that,
// or 64 KiB), until a quarter of the text is in; then the rest is reserved at once.
TEST(FrameDecoderTest, TheTextGrowsWithWhatArrivesThenTakesTheRestAtOnce) {
    constexpr std::size_t kQuarter = kMaxFrameBytes / 4;
    // The limit is 256 of these pieces and a quarter is 64, so feeds land exactly on each case's
    // boundary and on the frame's end.
    const std::string piece(64 * 1024, 'a');
    struct Case {
        std::string name;
        std::size_t sent;
        std::size_t most;   // capacity at most
        std::size_t least;  // capacity at least
    };
    const Case cases[] = {
        {"one piece", piece.size(), piece.size(), 0},
        {"a few pieces", 5 * piece.size(), 10 * piece.size(), 0},
        {"a piece short of a quarter", kQuarter - piece.size(), 2 * kQuarter, 0},
        {"a quarter", kQuarter, 2 * kQuarter, 0},
        {"a piece past a quarter", kQuarter + piece.size(), kMaxFrameBytes + 64, kMaxFrameBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder for each case, as capacity depends on everything fed before.
        FrameDecoder decoder;
        decoder.feed(std::string("\x01\x00\x00\x00", 4));
        for (std::size_t sent = 0; sent < c.sent; sent += piece.size()) decoder.feed(piece);
        EXPECT_EQ(decoder.text().size(), c.sent);
        EXPECT_LE(decoder.text().capacity(), c.most);
        EXPECT_GE(decoder.text().capacity(), c.least);
        // Carries on from the measured point to show that the growth steps still lead to a
        // complete frame of full size.
        for (std::size_t sent = c.sent; sent < kMaxFrameBytes; sent += piece.size()) decoder.feed(piece);
        EXPECT_EQ(decoder.status(), FrameDecoder::Status::complete);
        EXPECT_EQ(decoder.text().size(), kMaxFrameBytes);
    }
}

}  // namespace
}  // namespace qiv

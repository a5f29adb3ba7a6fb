/*
 * Checks the wire format from both sides: the text built from sender and body, the four-byte
 * big-endian length in front of it, and the UTF-8 and size rules that reader and writer enforce.
 * Layout and UTF-8 checks are pure computation, while the rest passes frames through a connected
 * loopback pair. Tests write raw bytes with send_all where write_message would not produce the
 * malformed input they need. Frames too large for the socket buffers need one thread to write
 * while another reads, or both ends would stall.
 */
#include "wire/frame_codec.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/platform.h"
#include "reference_frames.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the length independently of encode_frame, so the codec is not checked against itself.
// Each cast keeps the low eight bits: 0x01020304 gives 01 02 03 04.
std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A loopback listening socket with one connected client and its accepted peer.
struct ConnectedPair {
    platform::Socket client;
    platform::Socket server;
};

// One thread can do both halves because connecting completes in the listening socket's backlog
// before accept is called. The listening socket closes on return; the accepted pair stays
// connected.
ConnectedPair connect_pair() {
    auto listening = platform::tcp_listen_loopback();
    EXPECT_TRUE(listening) << listening.error();
    auto address = platform::local_address(*listening);
    EXPECT_TRUE(address) << address.error();
    auto client = platform::connect_with_timeout(*address, 2000);
    EXPECT_TRUE(client) << client.error();
    auto server = platform::accept_connection(*listening);
    EXPECT_TRUE(server) << server.error();
    return {std::move(*client), std::move(*server)};
}

TEST(ProtocolWireTest, WireTextAndFrameLayout) {
    struct Case {
        std::string sender;
        std::string body;
        std::string wire;
    };
    // A line feed is added even to an empty body or one that already ends in one, so
    // "two\nlines\n" goes out with two at the end. The length counts bytes, not characters: the ö
    // takes two.
    const Case cases[] = {
        {"", "hello", "hello\n"},
        {"", "", "\n"},
        {"alice", "hello", "__REPLY_TO__:alice\nhello\n"},
        {"alice", "", "__REPLY_TO__:alice\n\n"},
        {"b\xc3\xb6" "b", "two\nlines\n", "__REPLY_TO__:b\xc3\xb6" "b\ntwo\nlines\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender + "|" + c.body);
        EXPECT_EQ(wire_text(c.sender, c.body), c.wire);
        EXPECT_EQ(encode_frame(c.sender, c.body), big_endian(static_cast<std::uint32_t>(c.wire.size())) + c.wire);
    }
    // The body is one byte short of 0x01020304 to leave room for the line feed, and four different
    // length bytes expose any swapped order. This text exceeds the frame limit, so encode_frame
    // itself does not enforce it; write_message does.
    EXPECT_EQ(encode_frame("", std::string(0x01020304 - 1, 'x')).substr(0, 4), std::string("\x01\x02\x03\x04"));
}

TEST(ProtocolUtf8Test, AcceptsWellFormedAndRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii \x7f", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\xa6\xf4\x8f\xbf\xbf", true},  // é € 🐦 U+10FFFF
        {"\xed\x9f\xbf\xee\x80\x80", true},                             // U+D7FF, U+E000
        {"\x80", false},                                                // lone continuation
        {"\xc3", false},                                                // truncated
        {"\xe2\x82", false},
        {"\xf0\x9f\x90", false},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"ok\xc3(", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the malformed bytes, which keeps the trace readable.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(ProtocolFrameTest, RoundTripsOverLoopback) {
    struct Case {
        std::string name;
        std::string sender;
        std::string body;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"empty body with sender", "alice", ""},
        {"multi-line", "alice", "line 1\nline 2\n\nline 4"},
        {"non-ASCII", "\xc3\xa9milie", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x90\xa6 \xe2\x82\xac"},
        {"large", "bob", std::string(3 * 1024 * 1024 + 7, 'L')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connect_pair();
        // A writer thread, so that a frame larger than the socket buffers can flow.
        std::expected<void, std::string> written;
        std::thread writer([&] {
            written = write_message(pair.client, c.sender, c.body);
            // Closing straight after the write checks that the reader still gets the whole frame
            // when the peer is already gone.
            pair.client.close();
        });
        auto text = read_message(pair.server, Clock::now() + 10s);
        // `written` is set on the writer thread, so it may be read only after the join.
        writer.join();
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, wire_text(c.sender, c.body));
    }
}

TEST(ProtocolFrameTest, EveryTruncatedPrefixIsRejected) {
    const std::string frame = encode_frame("s\xc3\xa9nder", "b\xc3\xb6" "dy\n2");
    // The frame has 33 bytes, so the cuts run from 0 to 32: 0 to 3 break the length, 4 leaves only
    // the length, and some later ones split é or ö. The full frame is left out because it is
    // valid.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE("prefix of " + std::to_string(cut) + " bytes");
        {
            // The peer sends the prefix and closes its side.
            auto pair = connect_pair();
            ASSERT_TRUE(platform::send_all(pair.client, frame.substr(0, cut)));
            pair.client.close();
            auto start = Clock::now();
            EXPECT_FALSE(read_message(pair.server, start + 5s));
            EXPECT_LT(Clock::now() - start, 4s);  // the close ends the read, not the deadline
        }
        {
            // The peer sends the prefix and stalls with the connection open.
            auto pair = connect_pair();
            ASSERT_TRUE(platform::send_all(pair.client, frame.substr(0, cut)));
            auto start = Clock::now();
            EXPECT_FALSE(read_message(pair.server, start + 50ms));
            auto waited = Clock::now() - start;
            // At least 45 ms of the 50 ms must pass, so a stalled peer is given its time and not
            // rejected early.
            EXPECT_GE(waited, 45ms);
            EXPECT_LT(waited, 3s);
        }
    }
}

TEST(ProtocolFrameTest, LengthLimitIsSixteenMebibytes) {
    {
        auto pair = connect_pair();
        // Sixteen mebibytes do not fit in the socket buffers, so the send can finish only while
        // this thread reads.
        std::thread writer([&] {
            (void)platform::send_all(pair.client, big_endian(kMaxFrameBytes) + std::string(kMaxFrameBytes, 'm'));
        });
        auto text = read_message(pair.server, Clock::now() + 30s);
        writer.join();
        ASSERT_TRUE(text) << text.error();
        // The text consists of 'm' alone, which shows that the reader returns what was framed
        // without requiring a final line feed.
        EXPECT_EQ(text->size(), kMaxFrameBytes);
    }
    {
        // Only the length is sent and the peer stays connected: the refusal must
        // come from the length alone, not from waiting for the text.
        auto pair = connect_pair();
        ASSERT_TRUE(platform::send_all(pair.client, big_endian(kMaxFrameBytes + 1)));
        auto start = Clock::now();
        auto text = read_message(pair.server, start + 20s);
        EXPECT_LT(Clock::now() - start, 10s);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Message too large: 16777217 bytes");
    }
    {
        auto pair = connect_pair();
        // The largest possible length; the message must show it as 4294967295, which a signed
        // conversion would turn into a negative number.
        ASSERT_TRUE(platform::send_all(pair.client, big_endian(0xFFFFFFFF)));
        auto text = read_message(pair.server, Clock::now() + 20s);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Message too large: 4294967295 bytes");
    }
}

TEST(ProtocolFrameTest, WriterRefusesFramesTheReceiverWouldRefuse) {
    auto pair = connect_pair();
    auto at_limit_body = std::string(kMaxFrameBytes - 1, 'w');  // plus the final line feed
    // Drains the connection so that the write at the limit can complete; its result is not what
    // this test is about.
    std::thread reader([&] { (void)read_message(pair.server, Clock::now() + 30s); });
    EXPECT_TRUE(write_message(pair.client, "", at_limit_body));
    reader.join();

    // No reader is running now, so the refusal has to come before anything is sent. The body has
    // 16777216 bytes and the line feed makes 16777217.
    auto refused = write_message(pair.client, "", at_limit_body + "w");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Message too large: 16777217 bytes");
}

TEST(ProtocolFrameTest, InvalidUtf8IsAnError) {
    auto pair = connect_pair();
    // The lead byte 0xc3 is followed by "(", which cannot continue it. The length is correct and
    // the frame complete, so only the encoding check can reject it.
    const std::string text = "ok \xc3( bad";
    ASSERT_TRUE(platform::send_all(pair.client, big_endian(static_cast<std::uint32_t>(text.size())) + text));
    auto got = read_message(pair.server, Clock::now() + 5s);
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace qiv


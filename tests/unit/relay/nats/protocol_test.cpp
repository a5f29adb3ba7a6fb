/*
 * Checks the NATS text protocol in both directions without a socket: server bytes go through
 * ProtocolReader and come out as ServerOp values, and client operations, server URLs, INFO and
 * versions are checked as plain text. One table of frames serves both the test that cuts each
 * frame at every byte and the test that joins them into a stream, so a frame added there is
 * covered by both. The refusal tests compare whole error texts, so a change of wording in the
 * parser has to be made here too.
 */
#include "relay/nats/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qiv::relay::nats {
namespace {

using Kind = ServerOp::Kind;

// For operations without a message; the message member stays empty, so the comparison also shows
// that the reader left nothing in it.
ServerOp op(Kind kind, std::string text = {}) { return ServerOp{kind, std::move(text), {}}; }

ServerOp msg(Message message) { return ServerOp{Kind::msg, {}, std::move(message)}; }

// One operation as bytes and as the reader should return it; the name only labels failures.
struct Frame {
    std::string name;
    std::string bytes;
    ServerOp want;
};

// What a 2.9 server sends, byte for byte as seen on the wire (an absent reply
// subject leaves two spaces; a pulled message keeps its stream subject).
const std::vector<Frame>& frames() {
    // Built once and returned by reference, so callers may index it repeatedly. The sizes in the
    // lines must match the bytes: "HMSG ... 29 34" counts 10 bytes for the NATS/1.0 line, 17 for
    // the id line and 2 for the blank line, then 5 more for "hello". The final CR LF is not
    // counted.
    static const std::vector<Frame> table = {
        {"info", "INFO {\"version\":\"2.9.10\",\"headers\":true,\"max_payload\":1048576} \r\n",
         op(Kind::info, "{\"version\":\"2.9.10\",\"headers\":true,\"max_payload\":1048576}")},
        {"ping", "PING\r\n", op(Kind::ping)},
        {"pong in lower case", "pong\r\n", op(Kind::pong)},
        {"ok", "+OK\r\n", op(Kind::ok)},
        {"error", "-ERR 'Authorization Violation'\r\n", op(Kind::err, "Authorization Violation")},
        {"reply without reply subject", "MSG _INBOX.a.r1 1  23\r\n{\"stream\":\"S\", \"seq\":1}\r\n",
         msg({"_INBOX.a.r1", "1", "", 0, "", {}, "{\"stream\":\"S\", \"seq\":1}"})},
        {"payload holding CR LF", "MSG q.a 7 reply.to 4\r\na\r\nb\r\n", msg({"q.a", "7", "reply.to", 0, "", {}, "a\r\nb"})},
        {"empty payload, tabs", "MSG\t_INBOX.a.r2\t1\t0\r\n\r\n", msg({"_INBOX.a.r2", "1", "", 0, "", {}, ""})},
        {"pulled message",
         "HMSG qiv.relay.box2 1 $JS.ACK.S.d.1.1.1.1797363098698093283.1 29 34\r\nNATS/1.0\r\nNats-Msg-Id: m1\r\n\r\n"
         "hello\r\n",
         msg({"qiv.relay.box2", "1", "$JS.ACK.S.d.1.1.1.1797363098698093283.1", 0, "", {{"Nats-Msg-Id", "m1"}},
              "hello"})},
        {"no messages", "HMSG _INBOX.a.p2 1  28 28\r\nNATS/1.0 404 No Messages\r\n\r\n\r\n",
         msg({"_INBOX.a.p2", "1", "", 404, "No Messages", {}, ""})},
        {"request timeout with headers",
         "HMSG _INBOX.a.p1 1  81 81\r\nNATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: 3\r\n"
         "Nats-Pending-Bytes: 0\r\n\r\n\r\n",
         msg({"_INBOX.a.p1", "1", "", 408, "Request Timeout",
              {{"Nats-Pending-Messages", "3"}, {"Nats-Pending-Bytes", "0"}}, ""})},
        {"no responders", "HMSG _INBOX.a.r3 1 16 16\r\nNATS/1.0 503\r\n\r\n\r\n",
         msg({"_INBOX.a.r3", "1", "", 503, "", {}, ""})},
    };
    return table;
}

TEST(NatsProtocolTest, EachServerOperationIsReadWholeAndNeverFromAPrefix) {
    for (const auto& frame : frames()) {
        SCOPED_TRACE(frame.name);
        ProtocolReader whole;
        whole.feed(frame.bytes);
        // The result has two layers: an error means the bytes are not NATS, while an empty
        // optional means that more bytes are needed.
        auto read = whole.next();
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, frame.want);
        // Nothing may stay behind, not even the CR LF after a payload, or it would be read as the
        // start of the next operation.
        EXPECT_EQ(whole.buffered(), 0u);
        auto after = whole.next();
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->has_value());

        // The cut runs from 0, an empty feed, to just before the last byte. Each proper prefix
        // must give neither an operation nor an error, and the reader must keep it so that the
        // rest completes the same operation.
        for (std::size_t cut = 0; cut < frame.bytes.size(); ++cut) {
            ProtocolReader reader;
            reader.feed(std::string_view(frame.bytes).substr(0, cut));
            auto partial = reader.next();
            ASSERT_TRUE(partial) << "cut at " << cut << ": " << partial.error();
            ASSERT_FALSE(partial->has_value()) << "cut at " << cut;
            // The rest completes it.
            reader.feed(std::string_view(frame.bytes).substr(cut));
            auto completed = reader.next();
            ASSERT_TRUE(completed && completed->has_value()) << "cut at " << cut;
            EXPECT_EQ(**completed, frame.want) << "cut at " << cut;
        }
    }
}

TEST(NatsProtocolTest, AStreamOfOperationsInOddPiecesComesOutInOrder) {
    std::string stream;
    for (const auto& frame : frames()) stream += frame.bytes;
    ProtocolReader reader;
    std::vector<ServerOp> got;
    // Seven bytes fit no frame's length, so cuts fall inside lines, headers and payloads; the last
    // substr simply comes out shorter.
    for (std::size_t at = 0; at < stream.size(); at += 7) {
        reader.feed(std::string_view(stream).substr(at, 7));
        // One piece can end an operation and hold a short one such as "+OK\r\n" whole, so the
        // reader is drained before it is fed again.
        for (;;) {
            auto next = reader.next();
            ASSERT_TRUE(next) << next.error();
            if (!*next) break;
            got.push_back(std::move(**next));
        }
    }
    // The indexing below needs equal lengths, hence the fatal check.
    ASSERT_EQ(got.size(), frames().size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], frames()[i].want) << frames()[i].name;
}

TEST(NatsProtocolTest, BytesThatAreNotNatsAreRefusedWithTheReason) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // The size limit, 64 MiB or 67108864 bytes, is judged from the line alone: the case one byte
    // above it sends no payload. "HMSG a 1 9 5" claims more header bytes than bytes in all. In
    // "abcd" the reader finds "d" where three bytes of payload should be followed by CR LF. The
    // last case has no line end at all and must still fail instead of being buffered on.
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n", "an unknown operation 'HTTP/1.1 400 Bad Request'"},
        {"MSG a 5\r\n", "a malformed MSG line 'MSG a 5'"},
        {"HMSG a 1 5\r\n", "a malformed HMSG line 'HMSG a 1 5'"},
        {"MSG a 1 x\r\n", "bad sizes in 'MSG a 1 x'"},
        {"MSG a 1 -3\r\n", "bad sizes in 'MSG a 1 -3'"},
        {"HMSG a 1 9 5\r\n", "bad sizes in 'HMSG a 1 9 5'"},
        {"MSG a 1 67108865\r\n", "a message of 67108865 bytes, more than 67108864"},
        {"MSG a 1 3\r\nabcd\r\n", "a message that does not end where its line said 'MSG a 1 3'"},
        {"HMSG a 1 5 5\r\nHELLO\r\n", "a header block that is not NATS/1.0 after 'HMSG a 1 5 5'"},
        {std::string(kMaxLineBytes + 1, 'I'), "a protocol line longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that the overlong line does not flood the output of a failure.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        ProtocolReader reader;
        reader.feed(c.bytes);
        auto next = reader.next();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(), c.error);
    }
}

TEST(NatsProtocolTest, ClientOperationsAreWrittenAsTheServerReadsThem) {
    // Without headers the operation is PUB with one size; with them it is HPUB with the header
    // size and the total. An empty reply subject is left out of the line.
    EXPECT_EQ(publish_op("$JS.ACK.S.d.1.1.1.5.0", "", {}, "+ACK"), "PUB $JS.ACK.S.d.1.1.1.5.0 4\r\n+ACK\r\n");
    EXPECT_EQ(publish_op("$JS.API.STREAM.INFO.S", "_INBOX.a.r1", {}, ""), "PUB $JS.API.STREAM.INFO.S _INBOX.a.r1 0\r\n\r\n");
    EXPECT_EQ(publish_op("qiv.relay.box2", "_INBOX.a.r2", {{"Nats-Msg-Id", "m1"}}, "hello"),
              "HPUB qiv.relay.box2 _INBOX.a.r2 29 34\r\nNATS/1.0\r\nNats-Msg-Id: m1\r\n\r\nhello\r\n");
    // 10 bytes for "NATS/1.0" and its line end, 17 for the id line, 2 for the closing blank line.
    EXPECT_EQ(header_block({{"Nats-Msg-Id", "m1"}}).size(), 29u);
    EXPECT_EQ(subscribe_op("_INBOX.a.*", "1"), "SUB _INBOX.a.* 1\r\n");

    struct Case {
        Credentials credentials;
        nlohmann::json want;  // the members that must be there; absent ones must not be
    };
    // Credentials are either a user with a password, a token, or nothing. The quotes in the
    // password show that it is escaped as JSON and not pasted into the line.
    const Case cases[] = {
        {{"box1", "s3cret \"quoted\"", std::nullopt}, {{"user", "box1"}, {"pass", "s3cret \"quoted\""}}},
        {{std::nullopt, std::nullopt, "t0ken"}, {{"auth_token", "t0ken"}}},
        {{}, nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        const std::string line = connect_op("qiv relay box1", c.credentials);
        ASSERT_TRUE(line.starts_with("CONNECT ") && line.ends_with("\r\n")) << line;
        // Drops the 8 characters of "CONNECT " and the 2 of CR LF, 10 in all; the check above
        // makes sure that both are there.
        auto json = nlohmann::json::parse(line.substr(8, line.size() - 10));
        EXPECT_EQ(json["headers"], true);
        // With this option, which relies on headers, the server answers a request nobody serves
        // with a 503 status at once, and the client need not wait for a timeout.
        EXPECT_EQ(json["no_responders"], true);
        EXPECT_EQ(json["verbose"], false);
        EXPECT_EQ(json["name"], "qiv relay box1");
        for (const char* member : {"user", "pass", "auth_token"}) {
            EXPECT_EQ(json.contains(member), c.want.contains(member)) << member;
            // The lookup must come after this test: indexing a const JSON object with a key it
            // lacks is undefined behaviour.
            if (c.want.contains(member)) {
                EXPECT_EQ(json[member], c.want[member]) << member;
            }
        }
    }
}

TEST(NatsProtocolTest, ServerUrlsAreReadWithTheirCredentialsAndPorts) {
    struct Want {
        std::string scheme, host;
        std::uint16_t port;
        std::optional<std::string> user, password, token;
    };
    struct Case {
        std::string urls;
        std::vector<Want> want;
    };
    // The scheme is lowercased and the port defaults to 4222. User and password part at the first
    // colon, so "box1:pa:ss" gives the password "pa:ss"; a part before "@" without a colon is a
    // token. Brackets around an IPv6 address are not kept in the host.
    const Case cases[] = {
        {"nats://127.0.0.1:4222", {{"nats", "127.0.0.1", 4222, {}, {}, {}}}},
        {"nats.example", {{"nats", "nats.example", 4222, {}, {}, {}}}},
        {"NATS://box1:pa:ss@nats.example:5222/", {{"nats", "nats.example", 5222, "box1", "pa:ss", {}}}},
        {"nats://t0ken@10.0.0.5", {{"nats", "10.0.0.5", 4222, {}, {}, "t0ken"}}},
        {"[::1]:4223", {{"nats", "::1", 4223, {}, {}, {}}}},
        {"tls://a:1, nats://b:2", {{"tls", "a", 1, {}, {}, {}}, {"nats", "b", 2, {}, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urls);
        auto servers = parse_server_urls(c.urls);
        ASSERT_TRUE(servers) << servers.error();
        ASSERT_EQ(servers->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const ServerUrl& got = (*servers)[i];
            const Want& want = c.want[i];
            EXPECT_EQ(got.scheme, want.scheme);
            EXPECT_EQ(got.host, want.host);
            EXPECT_EQ(got.port, want.port);
            EXPECT_EQ(got.credentials.user, want.user);
            EXPECT_EQ(got.credentials.password, want.password);
            EXPECT_EQ(got.credentials.token, want.token);
        }
    }
    struct Bad {
        std::string urls;
        std::string error;
    };
    // Ports run from 1 to 65535, and a colon with nothing after it is an error, not the default
    // port. A trailing comma leaves an empty server, which fails the whole list.
    const Bad bad[] = {
        {"", "an empty server in ''"},
        {"nats://a:1,", "an empty server in 'nats://a:1,'"},
        {"nats://:4222", "no host in 'nats://:4222'"},
        {"nats://h:0", "a bad port in 'nats://h:0'"},
        {"nats://h:65536", "a bad port in 'nats://h:65536'"},
        {"nats://h:", "a bad port in 'nats://h:'"},
        {"[::1", "no ']' in '[::1'"},
        {"[::1]4222", "text after ']' in '[::1]4222'"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.urls);
        auto servers = parse_server_urls(b.urls);
        ASSERT_FALSE(servers);
        EXPECT_EQ(servers.error(), b.error);
    }
}

TEST(NatsProtocolTest, ServerInfoAndVersions) {
    auto info = parse_info(R"({"version":"2.9.10","headers":true,"max_payload":8388608,"tls_required":true})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "2.9.10");
    EXPECT_TRUE(info->headers);
    EXPECT_TRUE(info->tls_required);
    EXPECT_EQ(info->max_payload, 8388608);
    EXPECT_FALSE(parse_info("not json"));
    // Valid JSON is not enough; it has to be an object.
    EXPECT_FALSE(parse_info("[1]"));

    struct Case {
        std::string version;
        bool at_least_2_9;
    };
    // The major version decides first: 3.0.0 passes although its minor is below 9, and 1.9 fails
    // although its minor is 9. A leading "v" and a suffix such as "-beta.1" are tolerated, and an
    // empty version counts as too old.
    for (const Case& c : {Case{"2.9.10", true}, Case{"2.10.0", true}, Case{"v2.9.0-beta.1", true}, Case{"3.0.0", true},
                          Case{"2.8.4", false}, Case{"1.9", false}, Case{"", false}}) {
        EXPECT_EQ(version_at_least(c.version, 2, 9), c.at_least_2_9) << c.version;
    }
}

}  // namespace
}  // namespace qiv::relay::nats

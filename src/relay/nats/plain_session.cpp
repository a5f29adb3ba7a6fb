/*
 * Opens one connection and takes it through the NATS handshake on the calling thread: INFO is read
 * and checked, CONNECT and PING are sent, PONG is awaited and the inbox is subscribed. The reads
 * share one deadline. Bytes that arrive past the PONG stay in the session's reader, which is
 * handed over together with the socket.
 */
#include "relay/nats/plain_session.h"

#include <cctype>
#include <random>
#include <utility>

namespace qiv::relay::plain {
namespace {

LinkResult<nats::ServerOp> read_op(const platform::Socket& socket, nats::ProtocolReader& reader,
                                   Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        // Parsed before waiting, because one receive may have brought several operations.
        auto op = reader.next();
        if (!op) return std::unexpected(unavailable("not a NATS server: " + op.error()));
        if (*op) return std::move(**op);
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(unavailable("no answer within " + std::to_string(kConnectTimeoutMs) + " ms"));
        auto waited = platform::wait_readable(socket, static_cast<int>(left));
        if (waited == platform::WaitResult::timed_out) continue;
        if (waited == platform::WaitResult::failed) return std::unexpected(unavailable("waiting for the server failed"));
        auto got = platform::receive_some(socket, buffer, sizeof buffer);
        if (!got) return std::unexpected(unavailable(got.error()));
        if (*got == 0) return std::unexpected(unavailable("the server closed the connection"));
        reader.feed(std::string_view(buffer, *got));
    }
}

}  // namespace

LinkError unavailable(std::string text) { return LinkError{LinkError::Kind::unavailable, std::move(text)}; }
LinkError refused(std::string text) { return LinkError{LinkError::Kind::refused, std::move(text)}; }

// The clock is mixed in because std::random_device may repeat its numbers on some platforms. The
// link keeps its inbox for life, so reply subjects stay the same across reconnections.
std::string new_inbox() {
    constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string inbox = "_INBOX.";
    for (int i = 0; i < 22; ++i) inbox.push_back(kAlphabet[pick(random)]);
    return inbox;
}

// Finds a substring, not a whole word, and lowers text alone, so word has to be given in lower
// case.
bool contains_word(std::string_view text, std::string_view word) {
    auto lower = [](std::string_view in) {
        std::string out(in);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(text).find(word) != std::string::npos;
}

bool is_auth_error(std::string_view text) {
    return contains_word(text, "authorization") || contains_word(text, "authentication");
}

LinkResult<Session> open_session(const nats::ServerUrl& server, const ConnectOptions& options,
                                 const std::string& inbox) {
    auto socket = platform::connect_to_host(server.host, server.port, kConnectTimeoutMs);
    if (!socket) return std::unexpected(unavailable(socket.error()));
    Session session{std::move(*socket), {}, {}};
    // Starts after the TCP connect, which is given its own limit, so an attempt may take about
    // twice kConnectTimeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    auto first = read_op(session.socket, session.reader, deadline);
    if (!first) return std::unexpected(first.error());
    auto info = first->kind == nats::ServerOp::Kind::info ? nats::parse_info(first->text) : std::nullopt;
    if (!info) return std::unexpected(unavailable("not a NATS server: it did not begin with INFO"));
    // Settled before CONNECT, so that no password goes in plain text to a server that wants TLS.
    if (info->tls_required) {
        return std::unexpected(refused("the server requires TLS, which this client does not speak; relay through a "
                                       "NATS leaf node on this machine"));
    }
    if (!info->headers) {
        return std::unexpected(refused("the server takes no message headers (NATS 2.2 or later is needed)"));
    }
    session.info = *info;
    nats::Credentials credentials = server.credentials;
    // A user in the options replaces the URL's credentials as a whole, a token included; a missing
    // password is sent as an empty one.
    if (options.user) {
        credentials = {options.user, options.password.value_or(""), std::nullopt};
    }
    // The server works through its input in order, so the PONG tells that CONNECT was accepted; a
    // refusal comes as an error instead.
    if (auto sent = platform::send_all(session.socket, nats::connect_op(options.name, credentials) + "PING\r\n");
        !sent) {
        return std::unexpected(unavailable(sent.error()));
    }
    for (;;) {
        auto op = read_op(session.socket, session.reader, deadline);
        if (!op) return std::unexpected(op.error());
        if (op->kind == nats::ServerOp::Kind::pong) break;
        if (op->kind == nats::ServerOp::Kind::ping) {
            (void)platform::send_all(session.socket, "PONG\r\n");
        } else if (op->kind == nats::ServerOp::Kind::err) {
            return std::unexpected(is_auth_error(op->text) ? refused(op->text) : unavailable(op->text));
        }
    }
    // One wildcard level covers "_INBOX.abc.r1" and "_INBOX.abc.p1" alike. No answer is awaited: a
    // refused subscription reaches the link later, through server_error().
    if (auto sent = platform::send_all(session.socket, nats::subscribe_op(inbox + ".*", kInboxSid)); !sent) {
        return std::unexpected(unavailable(sent.error()));
    }
    return session;
}


}  // namespace qiv::relay::plain

// The NATS client protocol as text: what the server sends, read from a byte
// stream that arrives in pieces, and what a client sends, written whole. No
// sockets here, so every frame and every cut through one is tested alone.
//
// Server operations: INFO {json}, MSG subject sid [reply] size, HMSG subject sid
// [reply] header-size total-size (headers start with "NATS/1.0", optionally a
// status code and its description), PING, PONG, +OK, -ERR 'text'. Each ends in
// CR LF; a message's payload follows its line and ends in CR LF too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::relay::nats {

/// The longest operation line accepted from a server (an INFO of a large cluster
/// stays far below it), and the largest message; a server that exceeds either is
/// not speaking NATS.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

/// A MSG or HMSG. `status` is 0 for an ordinary message, else the code of the
/// header line ("NATS/1.0 404 No Messages": 404, "No Messages").
struct Message {
    std::string subject;
    std::string sid;
    std::string reply;
    int status = 0;
    std::string description;
    Headers headers;
    std::string payload;
    bool operator==(const Message&) const = default;
};

struct ServerOp {
    enum class Kind { info, msg, ping, pong, ok, err };
    Kind kind = Kind::ok;
    std::string text;  // info: the JSON; err: the server's words, without quotes
    Message message;   // msg
    bool operator==(const ServerOp&) const = default;
};

/// Reads server operations from bytes fed in any pieces.
class ProtocolReader {
public:
    void feed(std::string_view bytes);

    /// The next complete operation; nothing while the bytes end inside one. An
    /// error means the bytes are not NATS: the connection must be dropped, and
    /// the reader is of no further use.
    std::expected<std::optional<ServerOp>, std::string> next();

    /// Bytes fed and not yet returned as operations.
    std::size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::string buffer_;
    std::size_t offset_ = 0;
};

/// The header block of an HMSG: status line, then "Name: value" lines. Nothing
/// when it does not start with "NATS/".
std::optional<Message> parse_headers(std::string_view block);

// ------------------------------------------------------------ client side

/// What the server's INFO says that a client acts on.
struct ServerInfo {
    std::string version;  // "2.9.10"
    std::int64_t max_payload = 1024 * 1024;
    bool headers = false;
    bool tls_required = false;
    bool jetstream = false;
};

/// Nothing when the INFO is not a JSON object.
std::optional<ServerInfo> parse_info(std::string_view json);

/// True when `version` ("2.9.10", "v2.10.0-beta") is at least major.minor.
bool version_at_least(std::string_view version, int major, int minor);

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> token;
};

/// CONNECT with headers and no-responders on (so that a request to a subject
/// nobody serves is answered at once with status 503), no +OK per operation.
std::string connect_op(const std::string& name, const Credentials& credentials);

/// "NATS/1.0" and the headers, as HPUB carries them (empty for no headers). Its
/// size and the payload's together are what the server's max_payload limits.
std::string header_block(const Headers& headers);

/// PUB, or HPUB when `headers` is not empty; `reply` may be empty.
std::string publish_op(std::string_view subject, std::string_view reply, const Headers& headers,
                       std::string_view payload);

std::string subscribe_op(std::string_view subject, std::string_view sid);

/// One server of a URL list: "nats://user:password@host:port", "host:port",
/// "nats://token@host", "[::1]:4222" (port 4222 when none is given).
struct ServerUrl {
    std::string scheme;  // "nats", "tls", ... (lower case; "nats" when none was written)
    std::string host;
    std::uint16_t port = 4222;
    Credentials credentials;
    std::string text;  // as written, for messages
};

/// Every server of a comma-separated list, or why one cannot be read.
std::expected<std::vector<ServerUrl>, std::string> parse_server_urls(std::string_view urls);

}  // namespace qiv::relay::nats

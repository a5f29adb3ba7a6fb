// Opening one connection of the plain client: TCP, the server's INFO, our
// CONNECT and the PING that confirms it, then the subscription of our inbox;
// and the small texts the client's parts share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "relay/link.h"
#include "relay/nats/nats_client.h"
#include "relay/nats/protocol.h"

namespace qiv::relay::plain {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 2000;  // per server: TCP, INFO, CONNECT and its PONG

/// The subscription id of our inbox, the one subscription of a connection.
inline const std::string kInboxSid = "1";

LinkError unavailable(std::string text);
LinkError refused(std::string text);

/// "_INBOX." and 22 random letters and digits: replies to this connection.
std::string new_inbox();

/// Whether `text` holds `word` (lower case), ignoring case.
bool contains_word(std::string_view text, std::string_view word);

/// -ERR texts that end the connection for its credentials.
bool is_auth_error(std::string_view text);

/// One connection after its handshake; `reader` may hold bytes read past it.
struct Session {
    platform::Socket socket;
    nats::ProtocolReader reader;
    nats::ServerInfo info;
};

/// Connects to one server and says who we are: INFO, CONNECT, PING until its
/// PONG, then the subscription of our inbox. Texts name the server as written.
LinkResult<Session> open_session(const nats::ServerUrl& server, const ConnectOptions& options,
                                 const std::string& inbox);

}  // namespace qiv::relay::plain

// The NatsLink of a real server: the NATS C client (JetStream API) natively.
// Reconnects by itself after a lost connection, with back-off.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "relay/link.h"

namespace qiv::relay {

struct ConnectOptions {
    std::string url;
    std::string name;  // the client name the server shows
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::filesystem::path> creds;   // a credentials file (JWT and nkey seed)
    std::optional<std::filesystem::path> tls_ca;  // trusted CA certificates; turns TLS on
    std::optional<std::string> js_domain;         // the JetStream domain to address (through a leaf node)
};

/// True when this build's client speaks TLS and reads credentials files.
bool client_has_tls();

/// Connects once. unavailable: the server could not be reached (try again later);
/// refused: it refused the credentials, or a local file (credentials, CA) is unusable.
LinkResult<std::unique_ptr<NatsLink>> connect_nats(const ConnectOptions& options);

}  // namespace qiv::relay

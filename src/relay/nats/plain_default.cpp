// This build's NATS client is the plain-text one of our own (no NATS client
// library is packaged for it): no TLS and no credentials files, so the relay
// takes --user and relays through a leaf node on this machine for TLS.
#include "relay/nats/plain_client.h"

namespace qiv::relay {

bool client_has_tls() { return false; }

LinkResult<std::unique_ptr<NatsLink>> connect_nats(const ConnectOptions& options) {
    return connect_plain_nats(options);
}

}  // namespace qiv::relay

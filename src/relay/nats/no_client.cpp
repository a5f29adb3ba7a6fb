// The NatsLink of a build without a NATS client library: every connection is
// refused with one clear reason, so `qiv relay` ends with one line and code 1
// while sends to MACHINE:PERCH still wait safely in the outbox.
#include "relay/nats/nats_client.h"

namespace qiv::relay {

bool client_has_tls() { return false; }

LinkResult<std::unique_ptr<NatsLink>> connect_nats(const ConnectOptions&) {
    return std::unexpected(LinkError{LinkError::Kind::refused,
                                     "this build of qiv has no NATS client; run the relay from a build that has one"});
}

}  // namespace qiv::relay

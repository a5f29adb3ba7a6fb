// A NATS client of our own over the platform's TCP sockets: the client protocol in
// plain text and the JetStream API over request and reply. No TLS and no
// credentials files (user and password, or a token); the usual setup on such a
// machine is a NATS leaf node on its loopback that speaks TLS to the team's server.
//
// One thread per connection reads the server, answers its pings, pings it in turn
// (a connection whose pings go unanswered counts as lost) and, once the
// connection is lost, connects again with back-off (250 ms doubling to 15 s,
// through every server of the list), while calls fail at once as unavailable.
#pragma once

#include <memory>

#include "relay/link.h"
#include "relay/nats/nats_client.h"

namespace qiv::relay {

/// Connects once, trying each server of options.url in turn. refused: the server
/// refused the credentials, wants TLS, or the URL cannot be used (TLS, a
/// credentials file); unavailable: no server could be reached.
LinkResult<std::unique_ptr<NatsLink>> connect_plain_nats(const ConnectOptions& options);

}  // namespace qiv::relay

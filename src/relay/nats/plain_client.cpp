#include "relay/nats/plain_client.h"

#include <utility>

#include "relay/nats/plain_link.h"
#include "relay/nats/plain_session.h"
#include "relay/nats/protocol.h"

namespace qiv::relay {

using plain::is_auth_error;
using plain::refused;

LinkResult<std::unique_ptr<NatsLink>> connect_plain_nats(const ConnectOptions& options) {
    if (options.creds || options.tls_ca) {
        return std::unexpected(refused("this client speaks neither TLS nor credentials files"));
    }
    auto servers = nats::parse_server_urls(options.url);
    if (!servers) return std::unexpected(refused("server URL " + options.url + ": " + servers.error()));
    // Checks the whole list first, so a wrong scheme shows at once and not only when the servers
    // before it are down.
    for (const auto& server : *servers) {
        if (server.scheme != "nats") {
            return std::unexpected(refused("server URL " + server.text + ": this client speaks nats:// only"));
        }
    }
    const std::string inbox = plain::new_inbox();
    LinkError last;
    for (const auto& server : *servers) {
        auto session = plain::open_session(server, options, inbox);
        if (session) {
            return std::unique_ptr<NatsLink>(std::make_unique<plain::PlainLink>(options, std::move(*servers), inbox,
                                                                         std::move(*session)));
        }
        last = session.error();
        // A refusal ends the search; after other failures the next server is tried, and only the
        // last error is reported.
        if (last.kind == LinkError::Kind::refused) {
            last.text = options.url + (is_auth_error(last.text) ? " refused the credentials: " : ": ") + last.text;
            return std::unexpected(last);
        }
    }
    last.text = options.url + ": " + last.text;
    return std::unexpected(last);
}

}  // namespace qiv::relay

// The owner of a loopback TCP peer on POSIX systems without a socket-diagnostics
// look-up.
#include "platform/platform.h"

#include <string>

#include "platform/util_posix.h"

namespace qiv::platform {

// No portable call names the owner of a TCP peer. Failing closed keeps strangers
// out; messages then travel through the spool, which the listener drains.

struct PeerOwnerLookup::State {};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    if (auto ends = endpoints_of(connection); !ends) return std::unexpected(ends.error());
    return std::unexpected(std::string("this system offers no way to learn a TCP peer's owner"));
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

}  // namespace qiv::platform

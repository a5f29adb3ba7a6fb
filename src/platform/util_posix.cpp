/*
 * Turns errno values into readable text, hands out one process-wide mutex for the environment, and
 * reads both addresses of a connected socket, reporting a failed call through that same text.
 */
#include "platform/util_posix.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace qiv::platform {

ErrorText posix_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

std::mutex& env_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<Endpoints, ErrorText> endpoints_of(const Socket& connection) {
    Endpoints ends;
    socklen_t len = sizeof ends.local;
    if (::getsockname(static_cast<int>(connection.handle()), reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) {
        return std::unexpected(posix_error("getsockname", errno));
    }
    // The length is in-out: getsockname has overwritten it, so it is set again for the second
    // buffer.
    len = sizeof ends.remote;
    if (::getpeername(static_cast<int>(connection.handle()), reinterpret_cast<sockaddr*>(&ends.remote), &len) != 0) {
        return std::unexpected(posix_error("getpeername", errno));
    }
    // A longer address is cut to fit sockaddr_in, but its family field still arrives, so IPv6 is
    // refused here.
    if (ends.local.sin_family != AF_INET || ends.remote.sin_family != AF_INET) {
        return std::unexpected(std::string("not an IPv4 connection"));
    }
    return ends;
}

}  // namespace qiv::platform

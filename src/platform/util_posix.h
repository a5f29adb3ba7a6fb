// Helpers every POSIX file of the platform layer shares: the error text, the
// EINTR loop, a descriptor owner, the environment's lock and a connection's ends.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace qiv::platform {

/// "what: the system's words for error".
ErrorText posix_error(std::string_view what, int error);

// Restarts a system call interrupted by a signal.
template <class F>
auto retry_eintr(F call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// setenv/getenv are not safe against each other; every access in this process
// goes through here.
std::mutex& env_lock();

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in remote{};
};

/// The IPv4 addresses of both ends of a connection.
std::expected<Endpoints, ErrorText> endpoints_of(const Socket& connection);

}  // namespace qiv::platform

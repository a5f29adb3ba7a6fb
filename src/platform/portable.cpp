// The parts of the platform layer that read the same on every system.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qiv::platform {

void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// The socket owner; close() lives in each platform file.

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Socket::~Socket() { close(); }

}  // namespace qiv::platform

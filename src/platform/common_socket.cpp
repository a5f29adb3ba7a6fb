// The parts of the socket owner that do not depend on the system; close() lives
// in each platform file.
#include "platform/platform.h"

#include <utility>

namespace qiv::platform {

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

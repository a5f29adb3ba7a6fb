// The parts of the platform layer that read the same on every system.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace qiv::platform {

void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

std::string offset_zone_name(int utc_offset_secs) {
    if (utc_offset_secs == 0) return "UTC";
    const int magnitude = utc_offset_secs < 0 ? -utc_offset_secs : utc_offset_secs;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", utc_offset_secs < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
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

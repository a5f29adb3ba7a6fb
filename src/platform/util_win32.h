// Helpers every Windows file of the platform layer shares. Only the
// wide-character (W) functions are called; every path and every environment text
// is converted between UTF-8 and UTF-16 right at the call. Handles have a small
// owner so that no early return leaks one.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qiv::platform {

std::wstring widen(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
bool valid_utf16(std::wstring_view text);
std::string path_utf8(const std::filesystem::path& path);

// The system's words for an error code, as "what: words (error N)".
ErrorText windows_error(std::string_view what, DWORD code);
ErrorText last_error(std::string_view what);
ErrorText socket_error(std::string_view what);

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline UniqueHandle own(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

inline SOCKET raw(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

constexpr std::int64_t kTicksPerSecond = 10'000'000;            // FILETIME counts 100 ns
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;  // FILETIME epoch to UNIX epoch

inline std::int64_t filetime_ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

inline FILETIME ticks_filetime(std::int64_t ticks) {
    auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The C runtime keeps its own copy of the environment beside the system's. Both
// are updated under one lock so that the pair never disagrees for long.
std::mutex& env_lock();

/// The TOKEN_USER record of a process's token (its SID inside).
std::expected<std::vector<unsigned char>, ErrorText> token_user(HANDLE process);
inline PSID sid_in(std::vector<unsigned char>& record) {
    return reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid;
}
std::string sid_text(PSID sid);

}  // namespace qiv::platform

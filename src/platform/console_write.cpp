// Writing the console streams: the wide-character path of a Windows console, and
// plain bytes below the C library for everything else. Kept apart from
// posix.cpp/windows.cpp: only these functions differ between the targets.
#include "platform/platform.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "base/utf8.h"
#else
#include <cerrno>

#include <unistd.h>
#endif

namespace qiv::platform {

#ifdef _WIN32

bool write_console_text(StdStream stream, std::string_view utf8) {
    HANDLE handle = GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return false;  // a pipe, a file or no stream at all: the caller writes bytes
    }
    // Colour codes are always written; a console that understands them shows colour.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    std::u16string wide = utf8_to_utf16(utf8);
    const wchar_t* data = reinterpret_cast<const wchar_t*>(wide.data());
    std::size_t left = wide.size();
    while (left > 0) {
        // WriteConsoleW takes a bounded length per call.
        DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
        DWORD written = 0;
        if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) {
            return true;  // the console refused: dropped, as a failed byte write would be
        }
        data += written;
        left -= written;
    }
    return true;
}

std::size_t write_std_bytes(StdStream stream, std::string_view bytes) {
    if (write_console_text(stream, bytes)) return bytes.size();
    // The C runtime's descriptor, not the handle: it follows a redirection made
    // with _dup2, and the streams are in binary mode, so the bytes go out as given.
    const int fd = stream == StdStream::out ? 1 : 2;
    constexpr std::size_t kMostPerCall = 1 << 24;  // _write takes an unsigned int
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto chunk = static_cast<unsigned>(std::min(bytes.size() - done, kMostPerCall));
        int wrote = ::_write(fd, bytes.data() + done, chunk);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

#else

bool write_console_text(StdStream, std::string_view) { return false; }

std::size_t write_std_bytes(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

#endif

}  // namespace qiv::platform

// The console's wide-character write path. Kept apart from posix.cpp/windows.cpp:
// only this function differs between the targets.
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf8.h"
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

#else

bool write_console_text(StdStream, std::string_view) { return false; }

#endif

}  // namespace qiv::platform

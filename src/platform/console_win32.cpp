// The console on Windows: the wide-character path of a console window, the
// C runtime's descriptors otherwise, control events and standard input.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>

#include "base/utf8.h"
#include "platform/windows_seams.h"

namespace qiv::platform {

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

namespace {
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_interrupt_event{-1};
}  // namespace

BOOL WINAPI windows_seams::console_ctrl_handler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupt_event.store(static_cast<int>(event));
    if (auto* flag = g_interrupt_flag.load()) flag->store(true);
    return TRUE;
}

bool install_interrupt_handler(std::atomic<bool>& flag) {
    std::atomic<bool>* expected = nullptr;
    if (!g_interrupt_flag.compare_exchange_strong(expected, &flag)) return false;
    if (!::SetConsoleCtrlHandler(windows_seams::console_ctrl_handler, TRUE)) {
        g_interrupt_flag.store(nullptr);
        return false;
    }
    return true;
}

std::string_view interrupt_cause() {
    switch (g_interrupt_event.load()) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    default: return {};
    }
}

// A write to a pipe whose reader has gone already fails (ERROR_NO_DATA) here.
void ignore_broken_pipe() {}

void set_stdin_binary() { ::_setmode(::_fileno(stdin), _O_BINARY); }

bool stdin_is_terminal() {
    // A console input handle answers GetConsoleMode; a pipe, a file or the NUL
    // device (also FILE_TYPE_CHAR) does not.
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetFileType(input) == FILE_TYPE_CHAR && ::GetConsoleMode(input, &mode) != 0;
}

}  // namespace qiv::platform

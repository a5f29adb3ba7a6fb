/*
 * Converts text between UTF-8 and UTF-16, words system errors, and reads the user identity of a
 * process. Thread and socket errors both end in windows_error, which passes the system's UTF-16
 * message through narrow. The bytes token_user returns hold the SID that sid_text can print.
 * Initialising one constant also switches stdout and stderr to binary mode.
 */
#include "platform/util_win32.h"

#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace qiv::platform {

std::wstring widen(std::string_view text) {
    // The conversion call rejects a zero length, so empty text is answered here.
    if (text.empty()) return {};
    // Without an output buffer the call only measures. Because the length is explicit, no
    // terminator is counted.
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

bool valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs a low one right after it: D83D DE00 passes, while D83D at the
            // end or before 0041 fails.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::string path_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

// The system's words for an error code, as "what: words (error N)".
ErrorText windows_error(std::string_view what, DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the cast
    // and the LocalFree below. IGNORE_INSERTS leaves marks such as %1 alone, since no arguments
    // are passed.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring words = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages usually end in a full stop and CR LF; trimming them lets the code follow on
    // the same line, as in "OpenProcess: Access is denied (error 5)".
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ' ||
                              words.back() == L'.')) {
        words.pop_back();
    }
    std::string text(what);
    text += ": ";
    text += words.empty() ? "unknown error" : narrow(words);
    text += " (error " + std::to_string(code) + ")";
    return text;
}

ErrorText last_error(std::string_view what) { return windows_error(what, ::GetLastError()); }

ErrorText socket_error(std::string_view what) { return windows_error(what, static_cast<DWORD>(::WSAGetLastError())); }

std::mutex& env_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<std::vector<unsigned char>, ErrorText> token_user(HANDLE process) {
    HANDLE token_raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token_raw)) return std::unexpected(last_error("OpenProcessToken"));
    // Owned from here on, so every return below closes the token.
    UniqueHandle token(token_raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The probe above is expected to fail for want of a buffer; only a size left at zero means a
    // real error.
    if (size == 0) return std::unexpected(last_error("GetTokenInformation"));
    std::vector<unsigned char> record(size);
    if (!::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size)) {
        return std::unexpected(last_error("GetTokenInformation"));
    }
    // The SID pointer inside the record points into this same buffer. Moving the vector keeps it
    // valid, but a copy's pointer would still refer to the original.
    return record;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    // Failure gives a placeholder instead of an error, so callers can put the result straight into
    // a message.
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
    std::string out = narrow(text);
    ::LocalFree(text);
    return out;
}

namespace {

// Console lines end in a bare line feed on every system; the C runtime's text
// mode would turn each into CR LF on the way out. Set here because every program
// that links any Windows file of this layer links this one too.
[[maybe_unused]] const bool g_std_streams_binary = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace

}  // namespace qiv::platform

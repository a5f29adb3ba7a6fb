// Windows implementation of platform.h.
//
// Only the wide-character (W) functions are called; every path and every
// environment text is converted between UTF-8 and UTF-16 right at the call.
// Handles, sockets and attribute lists have small owners so that no early return
// leaks one.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#include <shellapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/quote_argument.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "platform/replace_steps.h"
#include "platform/windows_seams.h"

namespace qiv::platform {

namespace windows_seams {
CreateProcessWFunction create_process_w = &::CreateProcessW;
}  // namespace windows_seams

namespace {

// ------------------------------------------------------------- text helpers

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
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
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring words = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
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

// ---------------------------------------------------------------- handles

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle own(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing file or directory for metadata queries only.
UniqueHandle open_for_metadata(const std::filesystem::path& path) {
    return own(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// ------------------------------------------------------------------ clocks

constexpr std::int64_t kTicksPerSecond = 10'000'000;            // FILETIME counts 100 ns
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;  // FILETIME epoch to UNIX epoch

std::int64_t filetime_ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

FILETIME ticks_filetime(std::int64_t ticks) {
    auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// ----------------------------------------------------------------- sockets

void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows in the first socket call
    });
}

ErrorText socket_error(std::string_view what) { return windows_error(what, static_cast<DWORD>(::WSAGetLastError())); }

SOCKET raw(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

Socket wrap(SOCKET socket) { return Socket(socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket)); }

// A TCP socket that no child process inherits: a handoff child must not keep
// the listener's port open after the listener has gone.
std::expected<Socket, ErrorText> new_tcp_socket(int family = AF_INET) {
    ensure_winsock();
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
    return wrap(s);
}

sockaddr_in to_sockaddr(const Ipv4Address& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address.host);
    sa.sin_port = htons(address.port);
    return sa;
}

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// ----------------------------------------------------------------- programs

bool is_regular_file(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's full path from the directories of PATH. The current directory
// is deliberately not searched (CreateProcessW would look there first): git runs
// inside the user's project, and a git.exe planted in a project must not run.
std::optional<std::wstring> find_on_path(const std::string& program) {
    std::wstring name = widen(program);
    if (name.empty()) return std::nullopt;
    std::filesystem::path as_path(name);
    std::vector<std::wstring> names{name};
    if (!as_path.has_extension()) names.insert(names.begin(), name + L".exe");
    if (as_path.has_parent_path()) {
        for (const auto& candidate : names) {
            if (is_regular_file(candidate)) return candidate;
        }
        return std::nullopt;
    }
    DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring path_list(size, L'\0');
    path_list.resize(::GetEnvironmentVariableW(L"PATH", path_list.data(), size));
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(L';', start);
        if (end == std::wstring::npos) end = path_list.size();
        std::wstring dir = path_list.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        for (const auto& candidate : names) {
            std::wstring full = (std::filesystem::path(dir) / candidate).native();
            if (is_regular_file(full)) return full;
        }
    }
    return std::nullopt;
}

// An initialised PROC_THREAD_ATTRIBUTE_LIST, deleted by the destructor.
class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() { reset(); }

    /// The size probe and initialisation of a one-attribute list; the error text on failure.
    std::optional<std::string> init() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return "InitializeProcThreadAttributeList size probe failed";
        buffer_.assign(size, 0);
        if (!::InitializeProcThreadAttributeList(get_unchecked(), 1, 0, &size)) {
            buffer_.clear();
            return "InitializeProcThreadAttributeList init failed";
        }
        initialised_ = true;
        return std::nullopt;
    }

    void reset() {
        if (initialised_) ::DeleteProcThreadAttributeList(get_unchecked());
        initialised_ = false;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() { return initialised_ ? get_unchecked() : nullptr; }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST get_unchecked() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    }
    std::vector<unsigned char> buffer_;
    bool initialised_ = false;
};

int finish_child(const PROCESS_INFORMATION& info) {
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(info.hProcess, &code)) code = 0;
    return static_cast<int>(code);
}

// ------------------------------------------------------------------ console

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

// Console lines end in a bare line feed on every system; the C runtime's text
// mode would turn each into CR LF on the way out.
[[maybe_unused]] const bool g_std_streams_binary = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return true;
}();

}  // namespace

// ---------------------------------------------------------------- identity

bool is_windows() { return true; }

// ---------------------------------------------------------------- processes

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_alive(std::uint32_t pid) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (process == nullptr) return false;
    // An ended process stays openable while anyone (its parent, say) holds a
    // handle to it; only its exit code tells it has ended. A process that ended
    // with the code 259 itself reads as running, which errs on the safe side.
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return true;
    return code == STILL_ACTIVE;
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
    auto snapshot = own(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        std::wstring_view exe(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
        entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                           static_cast<std::uint32_t>(entry.th32ParentProcessID), narrow(exe)});
        entry.dwSize = sizeof entry;
    }
    return entries;
}

std::optional<std::filesystem::path> current_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> host_name() {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return std::nullopt;
    return narrow(std::wstring_view(name, length));
}

namespace {

// UTF-8, except that an unpaired surrogate keeps its own three-byte form. That
// form is not valid UTF-8, so such an argument is refused like invalid bytes on
// POSIX instead of silently turning into U+FFFD.
std::string argument_utf8(const wchar_t* text) {
    std::string out;
    for (std::size_t i = 0; text[i] != L'\0'; ++i) {
        char32_t cp = static_cast<char16_t>(text[i]);
        char32_t next = static_cast<char16_t>(text[i + 1]);
        if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        return args;
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(argument_utf8(wide[i]));
    }
    LocalFree(wide);
    return args;
}


// -------------------------------------------------------------- environment

namespace {

// The C runtime keeps its own copy of the environment beside the system's. Both
// are updated under one lock so that the pair never disagrees for long.
std::mutex& env_lock() {
    static std::mutex lock;
    return lock;
}

bool usable_name(std::wstring_view name) {
    return !name.empty() && name.find(L'=') == std::wstring_view::npos && name.find(L'\0') == std::wstring_view::npos;
}

}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    std::wstring wide_name = widen(name);
    if (!usable_name(wide_name)) return std::nullopt;
    std::lock_guard guard(env_lock());
    std::wstring value;
    for (DWORD size = 256;;) {
        value.assign(size, L'\0');
        ::SetLastError(ERROR_SUCCESS);
        DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            value.clear();  // set to the empty text
            break;
        }
        if (length < size) {
            value.resize(length);
            break;
        }
        size = length;  // too small: length is the size needed
    }
    if (!valid_utf16(value)) return std::nullopt;
    return narrow(value);
}

std::expected<void, ErrorText> env_set(std::string_view name, std::string_view value) {
    std::wstring wide_name = widen(name);
    std::wstring wide_value = widen(value);
    if (!usable_name(wide_name) || wide_value.find(L'\0') != std::wstring::npos) {
        return std::unexpected(windows_error("SetEnvironmentVariableW " + std::string(name), ERROR_INVALID_PARAMETER));
    }
    std::lock_guard guard(env_lock());
    // The runtime's copy cannot hold an empty value ("NAME=" removes it there);
    // the system's block, which children and env_get see, can and does.
    ::_wputenv((wide_name + L"=" + wide_value).c_str());
    if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) {
        return std::unexpected(last_error("SetEnvironmentVariableW " + std::string(name)));
    }
    return {};
}

std::expected<void, ErrorText> env_unset(std::string_view name) {
    std::wstring wide_name = widen(name);
    if (!usable_name(wide_name)) {
        return std::unexpected(windows_error("SetEnvironmentVariableW " + std::string(name), ERROR_INVALID_PARAMETER));
    }
    std::lock_guard guard(env_lock());
    ::_wputenv((wide_name + L"=").c_str());
    if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return std::unexpected(last_error("SetEnvironmentVariableW " + std::string(name)));
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> env_list() {
    std::lock_guard guard(env_lock());
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Per-drive current directories ("=C:=C:\work") start with '=': the
        // separator is the first '=' after the name's first character.
        auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        out.emplace_back(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

// ------------------------------------------------------------------- files

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    std::wstring dir(buffer, length);
    // "C:\Temp\" -> "C:\Temp"; a root such as "C:\" keeps its separator.
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> current_dir() {
    DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return std::nullopt;
    std::wstring buffer(size, L'\0');
    DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) return std::nullopt;
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    auto handle = open_for_metadata(path);
    if (!handle) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // The system answers in the extended-length form; the plain form is what
    // users and other programs write, and it only works below MAX_PATH.
    if (buffer.size() < MAX_PATH) {
        if (buffer.starts_with(L"\\\\?\\UNC\\")) {
            buffer = L"\\\\" + buffer.substr(8);
        } else if (buffer.starts_with(L"\\\\?\\") && buffer.size() >= 7 && buffer[5] == L':' && buffer[6] == L'\\') {
            buffer = buffer.substr(4);
        }
    }
    return std::filesystem::path(buffer);
}

namespace {
// A process that has a file open without FILE_SHARE_DELETE (the C runtime opens
// files that way) bars replacing or removing it for as long as it holds it. Such
// holds are short (a read of the pulse file, a marker being written), so `step`
// is tried again for up to half a second; it returns 0 when done, else the error.
std::expected<void, ErrorText> retry_while_held(const std::string& what, const std::function<DWORD()>& step) {
    constexpr int kAttempts = 50;
    for (int attempt = 1;; ++attempt) {
        DWORD code = step();
        if (code == 0) return {};
        bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!held || attempt == kAttempts) return std::unexpected(windows_error(what, code));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

std::expected<void, ErrorText> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return retry_while_held("MoveFileExW " + path_utf8(from) + " -> " + path_utf8(to), [&]() -> DWORD {
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
    });
}

std::expected<void, ErrorText> remove_file(const std::filesystem::path& path) {
    return retry_while_held("DeleteFileW " + path_utf8(path), [&]() -> DWORD {
        if (::DeleteFileW(path.c_str())) return 0;
        DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
    });
}

namespace replace_steps {

std::string path_for_message(const std::filesystem::path& path) { return path_utf8(path); }

std::expected<Created, ErrorText> write_new_file(const std::filesystem::path& temp, std::string_view content) {
    // Readers may look in; nobody may remove or rename it while it is being written.
    // It inherits its folder's ACL, which is what keeps it private here.
    auto handle = own(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Created::name_taken;
        return std::unexpected(windows_error("CreateFileW " + path_utf8(temp), code));
    }
    while (!content.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
        if (!::WriteFile(handle.get(), content.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_error("WriteFile " + path_utf8(temp)));
        }
        content.remove_prefix(written);
    }
    if (!::FlushFileBuffers(handle.get())) return std::unexpected(last_error("FlushFileBuffers " + path_utf8(temp)));
    if (!::CloseHandle(handle.release())) return std::unexpected(last_error("CloseHandle " + path_utf8(temp)));
    return Created::written;
}

std::expected<void, ErrorText> move_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
    // A directory in the way is refused as a holder is, but it does not go away.
    DWORD found = ::GetFileAttributesW(target.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(path_utf8(target) + " is a directory");
    }
    return retry_while_held("MoveFileExW " + path_utf8(temp) + " -> " + path_utf8(target), [&]() -> DWORD {
        const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
        return ::MoveFileExW(temp.c_str(), target.c_str(), flags) ? 0 : ::GetLastError();
    });
}

void sync_directory(const std::filesystem::path&) {}

}  // namespace replace_steps

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    auto handle = open_for_metadata(path);
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    FileStamp stamp;
    stamp.mtime_ns = (filetime_ticks(info.ftLastWriteTime) - kSecondsFrom1601To1970 * kTicksPerSecond) * 100;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return stamp;
}

namespace {
// The one byte try_lock_file locks: far past any content, so that readers of the
// file (which a lock on its bytes would bar) are not in its way.
OVERLAPPED far_lock_range() {
    OVERLAPPED range{};
    range.Offset = 0;
    range.OffsetHigh = 0x7FFFFFFF;
    return range;
}

// The byte a hand-off child locks as its own claim (adopt_handed_claim): beside
// its parent's, which it cannot share, since a lock here belongs to a process.
OVERLAPPED handed_lock_range() {
    OVERLAPPED range = far_lock_range();
    range.Offset = 1;
    return range;
}

void release_lock(std::intptr_t handle) {
    if (handle == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    // Closing would release the lock too, but only "eventually"; unlock first.
    // An unlock must name the range that was locked: whichever of the three it was.
    OVERLAPPED whole{};
    OVERLAPPED beyond = far_lock_range();
    OVERLAPPED handed = handed_lock_range();
    if (!::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole) && !::UnlockFileEx(file, 0, 1, 0, &beyond)) {
        ::UnlockFileEx(file, 0, 1, 0, &handed);
    }
    ::CloseHandle(file);
}
}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release_lock(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release_lock(handle_); }

std::expected<FileLock, ErrorText> lock_file(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return std::unexpected(last_error("CreateFileW " + path_utf8(lock_path)));
    OVERLAPPED whole{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle.release()));
}

std::expected<std::optional<FileLock>, ErrorText> try_lock_file(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return std::unexpected(last_error("CreateFileW " + path_utf8(lock_path)));
    OVERLAPPED beyond = far_lock_range();
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
        return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle.release())));
}

std::expected<void, ErrorText> write_lock_text(const FileLock& lock, std::string_view text) {
    HANDLE file = reinterpret_cast<HANDLE>(lock.handle());
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file)) {
        return std::unexpected(last_error("SetEndOfFile"));
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) return std::unexpected(last_error("WriteFile"));
        text.remove_prefix(written);
    }
    return {};
}

// ------------------------------------------------------------------ claims

namespace {

enum class ByteLock { taken, held_by_another, failed };

ByteLock lock_byte(HANDLE file, OVERLAPPED range, DWORD flags) {
    if (::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return ByteLock::taken;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? ByteLock::held_by_another : ByteLock::failed;
}

void unlock_byte(HANDLE file, OVERLAPPED range) { ::UnlockFileEx(file, 0, 1, 0, &range); }

/// A shared lock on the byte, let go at once: held while anyone holds it exclusively.
ByteLock probe_byte(HANDLE file, OVERLAPPED range) {
    ByteLock probed = lock_byte(file, range, 0);
    if (probed == ByteLock::taken) unlock_byte(file, range);
    return probed;
}

/// How long a hand-off child keeps trying for its byte: a probe holds it for an instant.
constexpr auto kHandedLockPatience = std::chrono::seconds(2);

}  // namespace

std::expected<ClaimState, ErrorText> probe_claim(const std::filesystem::path& lock_path) {
    auto handle = own(::CreateFileW(lock_path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ClaimState::no_lock_file;
        return std::unexpected(windows_error("CreateFileW " + path_utf8(lock_path), code));
    }
    for (OVERLAPPED range : {far_lock_range(), handed_lock_range()}) {
        switch (probe_byte(handle.get(), range)) {
            case ByteLock::taken: break;
            case ByteLock::held_by_another: return ClaimState::held;
            case ByteLock::failed: return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
        }
    }
    return ClaimState::free;
}

std::expected<std::optional<FileLock>, ErrorText> try_claim(const std::filesystem::path& lock_path) {
    auto claim = try_lock_file(lock_path);
    if (!claim || !*claim) return claim;
    // The parent of a hand-off child that serves may have ended, letting go of
    // the claim's own byte: the child's byte still says the perch is served.
    HANDLE file = reinterpret_cast<HANDLE>((*claim)->handle());
    switch (probe_byte(file, handed_lock_range())) {
        case ByteLock::taken: return claim;
        case ByteLock::held_by_another: return std::optional<FileLock>();
        case ByteLock::failed: return std::unexpected(last_error("LockFileEx " + path_utf8(lock_path)));
    }
    return claim;
}

HandedClaim adopt_handed_claim(const std::filesystem::path& lock_path, std::string_view value) {
    HandedClaim handed;
    // "<handle>:<pid>": an inherited handle of the parent process, and the pid it
    // must answer to (a value from elsewhere names no such handle here).
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return handed;
    std::uintptr_t handle_value = 0;
    DWORD parent_pid = 0;
    auto handle_text = value.substr(0, colon);
    auto pid_text = value.substr(colon + 1);
    auto [handle_end, handle_ec] = std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(),
                                                   handle_value);
    auto [pid_end, pid_ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), parent_pid);
    if (handle_ec != std::errc{} || handle_end != handle_text.data() + handle_text.size() || pid_ec != std::errc{} ||
        pid_end != pid_text.data() + pid_text.size() || parent_pid == 0) {
        return handed;
    }
    HANDLE parent = reinterpret_cast<HANDLE>(handle_value);
    if (::GetProcessId(parent) != parent_pid) return handed;
    UniqueHandle parent_owner(parent);

    auto file = own(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return handed;
    const auto give_up = std::chrono::steady_clock::now() + kHandedLockPatience;
    for (;;) {
        ByteLock taken = lock_byte(file.get(), handed_lock_range(), LOCKFILE_EXCLUSIVE_LOCK);
        if (taken == ByteLock::taken) break;
        if (taken == ByteLock::failed) return handed;
        if (std::chrono::steady_clock::now() >= give_up) {
            handed.result = HandedClaimResult::held_elsewhere;
            return handed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held from here on. While the parent runs, its claim has never lapsed, so
    // nobody else can have taken the perch; a claim taken later sees this byte.
    if (::WaitForSingleObject(parent, 0) != WAIT_TIMEOUT) {
        unlock_byte(file.get(), handed_lock_range());
        handed.result = HandedClaimResult::parent_ended;
        return handed;
    }
    handed.result = HandedClaimResult::adopted;
    handed.lock.emplace(reinterpret_cast<std::intptr_t>(file.release()));
    return handed;
}

// ------------------------------------------------------------ private files

namespace {

/// The TOKEN_USER record of a process's token (its SID inside).
std::expected<std::vector<unsigned char>, ErrorText> token_user(HANDLE process) {
    HANDLE token_raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token_raw)) return std::unexpected(last_error("OpenProcessToken"));
    UniqueHandle token(token_raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(last_error("GetTokenInformation"));
    std::vector<unsigned char> record(size);
    if (!::GetTokenInformation(token.get(), TokenUser, record.data(), size, &size)) {
        return std::unexpected(last_error("GetTokenInformation"));
    }
    return record;
}

PSID sid_in(std::vector<unsigned char>& record) { return reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid; }

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
    std::string out = narrow(text);
    ::LocalFree(text);
    return out;
}

/// True when `dir` lies inside the user's profile directory, whose ACL already
/// admits the owner alone.
bool inside_user_profile(const std::filesystem::path& dir) {
    auto profile = env_get("USERPROFILE");
    if (!profile || profile->empty()) return false;
    std::wstring base = std::filesystem::path(widen(*profile)).lexically_normal().native();
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    std::wstring target = dir.lexically_normal().native();
    if (base.empty() || target.size() < base.size()) return false;
    if (::CompareStringOrdinal(target.data(), static_cast<int>(base.size()), base.data(),
                               static_cast<int>(base.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return target.size() == base.size() || target[base.size()] == L'\\' || target[base.size()] == L'/';
}

/// CreateDirectoryW with a protected DACL that grants the current user full
/// control and nobody else anything; what is created inside inherits it.
std::expected<void, ErrorText> create_owner_only_directory(const std::filesystem::path& dir) {
    auto user = token_user(::GetCurrentProcess());
    if (!user) return std::unexpected(user.error());
    PSID sid = sid_in(*user);
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    std::vector<DWORD> acl_buffer((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return std::unexpected(last_error("building an owner-only security descriptor"));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    if (!::CreateDirectoryW(dir.c_str(), &attributes)) {
        DWORD code = ::GetLastError();
        DWORD found = ::GetFileAttributesW(dir.c_str());
        bool raced = code == ERROR_ALREADY_EXISTS && found != INVALID_FILE_ATTRIBUTES &&
                     (found & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!raced) return std::unexpected(windows_error("CreateDirectoryW", code));
    }
    return {};
}

std::expected<void, ErrorText> create_inheriting_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::error_code probe;
        if (!std::filesystem::is_directory(dir, probe)) return std::unexpected(ec.message());
    }
    return {};
}

}  // namespace

std::expected<void, ErrorText> make_private_directory(const std::filesystem::path& dir, DirAccess access,
                                                      WhenExisting) {
    DWORD found = ::GetFileAttributesW(dir.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    if (access == DirAccess::inherit || found != INVALID_FILE_ATTRIBUTES || inside_user_profile(dir)) {
        return create_inheriting_directories(dir);
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parents = create_inheriting_directories(dir.parent_path()); !parents) return parents;
    }
    return create_owner_only_directory(dir);
}

std::expected<void, ErrorText> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // The file inherits its folder's ACL, which is what keeps it private here.
    auto errno_text = [] { return std::generic_category().message(errno); };
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot open " + path_utf8(file) + " for writing: " + errno_text());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::unexpected("cannot write " + path_utf8(file) + ": " + errno_text());
    out.close();
    if (out.fail()) return std::unexpected("cannot close " + path_utf8(file) + ": " + errno_text());
    return {};
}

std::expected<void, ErrorText> prepare_private_file(const std::filesystem::path&,
                                                    std::initializer_list<const char*>) {
    return {};
}

void make_private(const std::filesystem::path&) {}

// ------------------------------------------------------------------- clocks

std::optional<LocalTime> local_time(std::int64_t epoch_secs) {
    // FILETIME starts in 1601 and FileTimeToSystemTime takes values below 2^63.
    constexpr std::int64_t kLastSecond = INT64_MAX / kTicksPerSecond - kSecondsFrom1601To1970;
    if (epoch_secs < -kSecondsFrom1601To1970 || epoch_secs > kLastSecond) return std::nullopt;
    std::int64_t utc_ticks = (epoch_secs + kSecondsFrom1601To1970) * kTicksPerSecond;
    FILETIME utc_file = ticks_filetime(utc_ticks);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME local_file{};
    if (!::FileTimeToSystemTime(&utc_file, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &local_file)) {
        return std::nullopt;
    }
    LocalTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.utc_offset_secs = static_cast<int>((filetime_ticks(local_file) - utc_ticks) / kTicksPerSecond);
    // The system names its zones in full ("W. Europe Standard Time"), never short.
    out.zone = offset_zone_name(out.utc_offset_secs);
    return out;
}

// ------------------------------------------------------------------ sockets

void Socket::close() {
    if (handle_ != -1) {
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = -1;
    }
}

std::expected<Socket, ErrorText> tcp_listen_loopback() {
    auto socket = new_tcp_socket();
    if (!socket) return socket;
    sockaddr_in sa = to_sockaddr(Ipv4Address{0x7F000001, 0});
    if (::bind(raw(*socket), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(socket_error("bind 127.0.0.1:0"));
    }
    // SOMAXCONN means a modest default to Windows; a negative backlog asks for
    // exactly that many (what winsock2's SOMAXCONN_HINT gives).
    if (::listen(raw(*socket), -kListenBacklog) != 0) return std::unexpected(socket_error("listen"));
    if (::listen(raw(*socket), SOMAXCONN) != 0) return std::unexpected(socket_error("listen"));
    // Wine names the process of a socket's TCP table row only once that process
    // holds the socket itself, which listening and accepting never make it do; a
    // sender looks for this row to learn whose listener it reached. Setting an
    // option to the value it already has makes the process hold it (a no-op on
    // Windows itself).
    BOOL keep_alive = FALSE;
    (void)::setsockopt(raw(*socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keep_alive),
                       sizeof keep_alive);
    return socket;
}

std::expected<Ipv4Address, ErrorText> local_address(const Socket& socket) {
    ensure_winsock();
    sockaddr_in sa{};
    int length = sizeof sa;
    if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        return std::unexpected(socket_error("getsockname"));
    }
    return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

WaitResult wait_readable(const Socket& socket, int timeout_ms) {
    ensure_winsock();
    WSAPOLLFD entry{};
    entry.fd = raw(socket);
    entry.events = POLLRDNORM;
    int rc = ::WSAPoll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (rc == SOCKET_ERROR) return WaitResult::failed;
    if (rc == 0) return WaitResult::timed_out;
    if (entry.revents & (POLLRDNORM | POLLHUP | POLLERR)) return WaitResult::ready;
    return WaitResult::failed;
}

std::expected<Socket, ErrorText> accept_connection(const Socket& listener) {
    ensure_winsock();
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(socket_error("accept"));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return wrap(s);
}

namespace {

std::expected<Socket, ErrorText> connect_address(int family, const sockaddr* address, int length, int timeout_ms) {
    auto socket = new_tcp_socket(family);
    if (!socket) return socket;
    SOCKET s = raw(*socket);
    if (!set_blocking(s, false)) return std::unexpected(socket_error("ioctlsocket"));
    if (::connect(s, address, length) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(socket_error("connect"));
        // select, not WSAPoll: WSAPoll on older Windows never reports a refused
        // connection and would sit out the whole timeout.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{};
        int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
        limit.tv_sec = wait_ms / 1000;
        limit.tv_usec = (wait_ms % 1000) * 1000;
        int rc = ::select(0, nullptr, &writable, &failed, &limit);
        if (rc == SOCKET_ERROR) return std::unexpected(socket_error("select"));
        if (rc == 0) return std::unexpected(windows_error("connect", WSAETIMEDOUT));
        int error = 0;
        int length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (FD_ISSET(s, &failed) || error != 0) {
            return std::unexpected(windows_error("connect", static_cast<DWORD>(error != 0 ? error : WSAECONNREFUSED)));
        }
    }
    if (!set_blocking(s, true)) return std::unexpected(socket_error("ioctlsocket"));
    return socket;
}

struct AddressListFree {
    void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

}  // namespace

std::expected<Socket, ErrorText> connect_with_timeout(const Ipv4Address& address, int timeout_ms) {
    sockaddr_in sa = to_sockaddr(address);
    return connect_address(AF_INET, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeout_ms);
}

std::expected<Socket, ErrorText> connect_to_host(const std::string& host, std::uint16_t port, int timeout_ms) {
    ensure_winsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    const std::wstring service = std::to_wstring(port);
    if (int rc = ::GetAddrInfoW(widen(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
        return std::unexpected(windows_error("resolving " + host, static_cast<DWORD>(rc)));
    }
    std::unique_ptr<ADDRINFOW, AddressListFree> list(found);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    ErrorText last = "connect: no address for " + host;
    for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::unexpected(windows_error("connect", WSAETIMEDOUT));
        auto socket = connect_address(entry->ai_family, entry->ai_addr, static_cast<int>(entry->ai_addrlen),
                                      static_cast<int>(left));
        if (!socket) {
            last = socket.error();
            continue;
        }
        BOOL on = TRUE;
        ::setsockopt(raw(*socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return socket;
    }
    return std::unexpected(last);
}

std::expected<std::size_t, ErrorText> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        int n = ::recv(raw(socket), buffer, chunk, 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        if (::WSAGetLastError() != WSAEINTR) return std::unexpected(socket_error("recv"));
    }
}

std::expected<void, ErrorText> send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = ::send(raw(socket), bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return std::unexpected(socket_error("send"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, ErrorText> send_all(const Socket& socket, std::span<const std::string_view> pieces) {
    std::vector<WSABUF> buffers;
    for (auto piece : pieces) {
        // A WSABUF holds at most 4 GiB - 1; longer pieces take several.
        while (!piece.empty()) {
            auto chunk = static_cast<ULONG>(std::min<std::size_t>(piece.size(), INT_MAX));
            buffers.push_back({chunk, const_cast<char*>(piece.data())});
            piece.remove_prefix(chunk);
        }
    }
    std::size_t first = 0;
    while (first < buffers.size()) {
        DWORD sent = 0;
        auto count = static_cast<DWORD>(std::min<std::size_t>(buffers.size() - first, 1024));
        if (::WSASend(raw(socket), buffers.data() + first, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return std::unexpected(socket_error("WSASend"));
        }
        while (first < buffers.size() && sent >= buffers[first].len) sent -= buffers[first++].len;
        if (sent > 0) {
            buffers[first].buf += sent;
            buffers[first].len -= sent;
        }
    }
    return {};
}

std::expected<void, ErrorText> set_non_blocking(const Socket& socket) {
    ensure_winsock();
    if (!set_blocking(raw(socket), false)) return std::unexpected(socket_error("ioctlsocket"));
    return {};
}

WaitResult wait_any_readable(std::vector<PollItem>& items, int timeout_ms) {
    ensure_winsock();
    std::vector<WSAPOLLFD> fds(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = static_cast<SOCKET>(items[i].handle);
        fds[i].events = POLLRDNORM;
    }
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
    if (rc == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? WaitResult::timed_out : WaitResult::failed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].ready = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return rc == 0 ? WaitResult::timed_out : WaitResult::ready;
}

std::expected<std::optional<Socket>, ErrorText> accept_pending(const Socket& listener) {
    ensure_winsock();
    for (;;) {
        SOCKET s = ::accept(raw(listener), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            Socket connection = wrap(s);
            if (!set_blocking(s, false)) return std::unexpected(socket_error("ioctlsocket"));
            return std::optional<Socket>(std::move(connection));
        }
        int error = ::WSAGetLastError();
        // A peer that gave up while queued is simply gone; look at the next one.
        if (error == WSAEINTR || error == WSAECONNRESET) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<Socket>();
        return std::unexpected(windows_error("accept", static_cast<DWORD>(error)));
    }
}

std::expected<std::optional<std::size_t>, ErrorText> receive_available(const Socket& socket, char* buffer,
                                                                       std::size_t size) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        int n = ::recv(raw(socket), buffer, chunk, 0);
        if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return std::unexpected(windows_error("recv", static_cast<DWORD>(error)));
    }
}

std::expected<void, ErrorText> shutdown_send(const Socket& socket) {
    if (::shutdown(raw(socket), SD_SEND) != 0) return std::unexpected(socket_error("shutdown"));
    return {};
}

bool peer_reset(const Socket& socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
        error != 0) {
        return error == WSAECONNRESET || error == WSAECONNABORTED;
    }
    // A reset makes the socket readable; only then can the peek below not wait.
    if (wait_readable(socket, 0) != WaitResult::ready) return false;
    char byte = 0;
    if (::recv(raw(socket), &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
    int failed = ::WSAGetLastError();
    return failed == WSAECONNRESET || failed == WSAECONNABORTED;
}

void close_with_reset(Socket& socket) {
    if (!socket.valid()) return;
    reset_on_close(socket);
    socket.close();
}

void reset_on_close(const Socket& socket) {
    if (!socket.valid()) return;
    linger abort_now{};
    abort_now.l_onoff = 1;
    abort_now.l_linger = 0;
    ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_now), sizeof abort_now);
}

void close_orderly(Socket& socket) {
    if (!socket.valid()) return;
    linger orderly{};
    ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly);
    socket.close();
}

// ------------------------------------------------------------- socket owner

namespace {

/// The system's TCP table of one family and class; the rows follow the count.
std::expected<std::vector<unsigned char>, ErrorText> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
    // A call that finds the buffer short costs as much as one that fills it (under
    // Wine, most of a second with a thousand rows), so the buffer starts at the
    // largest size seen so far, with room for the table to grow meanwhile.
    static std::atomic<std::size_t> largest{16 * 1024};
    std::vector<unsigned char> table(largest.load() + largest.load() / 4);
    // The table may grow between the size probe and the read; a few tries suffice.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto size = static_cast<DWORD>(table.size());
        DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, table_class, 0);
        if (rc == NO_ERROR) {
            // Every table read here has owner-pid rows; what this one filled:
            const DWORD rows = *reinterpret_cast<const DWORD*>(table.data());
            const std::size_t used =
                family == AF_INET
                    ? offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows * sizeof(MIB_TCPROW_OWNER_PID)
                    : offsetof(MIB_TCP6TABLE_OWNER_PID, table) + rows * sizeof(MIB_TCP6ROW_OWNER_PID);
            std::size_t seen = largest.load();
            while (used > seen && !largest.compare_exchange_weak(seen, used)) {
            }
            return table;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(windows_error("GetExtendedTcpTable", rc));
        table.resize(size + size / 4 + 4096);
    }
    return std::unexpected(std::string("GetExtendedTcpTable: the table kept growing"));
}

/// An IPv4 address as the IPv6 table writes it for a dual-stack socket.
std::array<unsigned char, 16> v4_mapped(DWORD address) {
    std::array<unsigned char, 16> out{};
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &address, 4);
    return out;
}

bool same_port(DWORD row_port, u_short port) { return static_cast<u_short>(row_port & 0xFFFF) == port; }

/// The owning pid of the row, in a table read by tcp_table, of the socket whose
/// own end is `own` and whose other end is `peer` (network byte order); IPv6
/// tables hold dual-stack sockets, with IPv4-mapped addresses.
std::optional<DWORD> connection_row_pid(const std::vector<unsigned char>& table, ULONG family,
                                        const sockaddr_in& own, const sockaddr_in& peer) {
    if (family == AF_INET) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (row.dwLocalAddr == own.sin_addr.s_addr && same_port(row.dwLocalPort, own.sin_port) &&
                row.dwRemoteAddr == peer.sin_addr.s_addr && same_port(row.dwRemotePort, peer.sin_port)) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const auto own_address = v4_mapped(own.sin_addr.s_addr);
    const auto peer_address = v4_mapped(peer.sin_addr.s_addr);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const auto& row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, own_address.data(), 16) == 0 && same_port(row.dwLocalPort, own.sin_port) &&
            std::memcmp(row.ucRemoteAddr, peer_address.data(), 16) == 0 &&
            same_port(row.dwRemotePort, peer.sin_port)) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

/// The owning pids of the sockets listening on `port` for loopback connections
/// (bound to 127.0.0.1 or to every address), IPv4 rows first, else dual-stack ones.
std::expected<std::vector<DWORD>, ErrorText> listener_row_pids(u_short port) {
    std::vector<DWORD> pids;
    auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!v4) return std::unexpected(v4.error());
    const auto* rows4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < rows4->dwNumEntries; ++i) {
        const auto& row = rows4->table[i];
        if (same_port(row.dwLocalPort, port) && (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == 0)) {
            pids.push_back(row.dwOwningPid);
        }
    }
    if (!pids.empty()) return pids;
    auto v6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    if (!v6) return std::unexpected(v6.error());
    const auto loopback = v4_mapped(htonl(INADDR_LOOPBACK));
    const std::array<unsigned char, 16> any{};
    const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
        const auto& row = rows6->table[i];
        if (same_port(row.dwLocalPort, port) && (std::memcmp(row.ucLocalAddr, loopback.data(), 16) == 0 ||
                                                 std::memcmp(row.ucLocalAddr, any.data(), 16) == 0)) {
            pids.push_back(row.dwOwningPid);
        }
    }
    if (pids.empty()) return std::unexpected(std::string("no socket listens on that port"));
    return pids;
}

/// Compares the token user of process `pid` with `own` (this process's TOKEN_USER).
std::expected<SocketOwner, ErrorText> owner_of_process(DWORD pid, std::vector<unsigned char>& own) {
    // Wine reports 0 for a socket no Windows process holds as a descriptor yet.
    if (pid == 0) return std::unexpected(std::string("the TCP table names no process for it"));
    if (pid == ::GetCurrentProcessId()) {
        return SocketOwner{true, "pid " + std::to_string(pid) + ", " + sid_text(sid_in(own))};
    }
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::unexpected(last_error("OpenProcess " + std::to_string(pid)));
    auto theirs = token_user(process.get());
    if (!theirs) return std::unexpected(theirs.error());
    return SocketOwner{::EqualSid(sid_in(own), sid_in(*theirs)) != FALSE,
                       "pid " + std::to_string(pid) + ", " + sid_text(sid_in(*theirs))};
}

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in remote{};
};

std::expected<Endpoints, ErrorText> endpoints_of(const Socket& connection) {
    Endpoints ends;
    int length = sizeof ends.local;
    if (::getsockname(raw(connection), reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) {
        return std::unexpected(socket_error("getsockname"));
    }
    length = sizeof ends.remote;
    if (::getpeername(raw(connection), reinterpret_cast<sockaddr*>(&ends.remote), &length) != 0) {
        return std::unexpected(socket_error("getpeername"));
    }
    if (ends.local.sin_family != AF_INET || ends.remote.sin_family != AF_INET) {
        return std::unexpected(std::string("not an IPv4 connection"));
    }
    return ends;
}

}  // namespace

// Connected rows only: Wine finds each row's process by walking every process's
// descriptors, which over the whole table (thousands of closed connections
// waiting out their time) takes seconds, over the connected rows milliseconds.
struct PeerOwnerLookup::State {
    std::vector<unsigned char> own_user;                       // this process's TOKEN_USER
    std::optional<std::vector<unsigned char>> connected4, connected6;  // as last read this turn
};

PeerOwnerLookup::PeerOwnerLookup() = default;
PeerOwnerLookup::~PeerOwnerLookup() = default;

std::expected<SocketOwner, ErrorText> PeerOwnerLookup::owner_of(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    if (!state_) {
        auto own = token_user(::GetCurrentProcess());
        if (!own) return std::unexpected(own.error());
        state_ = std::make_unique<State>();
        state_->own_user = std::move(*own);
    }
    struct Table {
        ULONG family;
        std::optional<std::vector<unsigned char>>* rows;
        TCP_TABLE_CLASS table_class;
        bool read_in_this_call = false;
    };
    Table tables[] = {
        {AF_INET, &state_->connected4, TCP_TABLE_OWNER_PID_CONNECTIONS},
        {AF_INET6, &state_->connected6, TCP_TABLE_OWNER_PID_CONNECTIONS},
    };
    auto search = [&](Table& table, bool fresh) -> std::expected<std::optional<DWORD>, ErrorText> {
        if (!*table.rows || (fresh && !table.read_in_this_call)) {
            auto read = tcp_table(table.family, table.table_class);
            if (!read) return std::unexpected(read.error());
            *table.rows = std::move(*read);
            table.read_in_this_call = true;
        }
        return connection_row_pid(**table.rows, table.family, ends->remote, ends->local);
    };
    // What this turn read already, then a fresh read (the peer's bytes may have
    // come after it). The whole table is never read: under Wine that takes seconds
    // while the listener waits, so a peer that has already half-closed, which Wine
    // lists as connected no more, is refused (its sender spools the message).
    const std::pair<Table*, bool> attempts[] = {
        {&tables[0], false}, {&tables[1], false}, {&tables[0], true}, {&tables[1], true}};
    for (const auto& [table, fresh] : attempts) {
        auto pid = search(*table, fresh);
        if (!pid) return std::unexpected(pid.error());
        // A row read just now that names no process will not name one elsewhere.
        const std::optional<DWORD>& found = *pid;
        if (found && (*found != 0 || table->read_in_this_call)) return owner_of_process(*found, state_->own_user);
    }
    return std::unexpected(std::string("the TCP table lists no connected row for it"));
}

std::expected<SocketOwner, ErrorText> peer_socket_owner(const Socket& connection) {
    return PeerOwnerLookup().owner_of(connection);
}

std::expected<SocketOwner, ErrorText> listening_socket_owner(const Socket& connection) {
    auto ends = endpoints_of(connection);
    if (!ends) return std::unexpected(ends.error());
    auto pids = listener_row_pids(ends->remote.sin_port);
    if (!pids) return std::unexpected(pids.error());
    auto own = token_user(::GetCurrentProcess());
    if (!own) return std::unexpected(own.error());
    // More than one row would be unusual; every one of them must be ours.
    std::optional<SocketOwner> owner;
    for (DWORD pid : *pids) {
        auto found = owner_of_process(pid, *own);
        if (!found) return std::unexpected(found.error());
        if (!found->same_user) return found;
        owner = std::move(*found);
    }
    return *owner;
}

// ----------------------------------------------------------------- programs

std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
    auto exe = find_on_path(program);
    if (!exe) return std::nullopt;

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return std::nullopt;
    UniqueHandle read_end(read_raw);
    UniqueHandle write_end(write_raw);
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    auto null_in = own(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
    auto null_err = own(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
    if (!null_in || !null_err) return std::nullopt;

    // Only these three handles go to the child. Without the list it would also
    // inherit every other inheritable handle of this process, among them the
    // pipe of a second run on another thread, whose reader would then wait for
    // this child to end before it saw the end of its output.
    HANDLE handles[] = {null_in.get(), write_end.get(), null_err.get()};
    AttributeList attributes;
    if (attributes.init()) return std::nullopt;
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                     nullptr, nullptr)) {
        return std::nullopt;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = null_err.get();
    startup.lpAttributeList = attributes.get();

    std::wstring command_line;
    append_quoted_argument(command_line, std::wstring_view(*exe));
    for (const auto& arg : args) {
        command_line.push_back(L' ');
        append_quoted_argument(command_line, std::wstring_view(widen(arg)));
    }

    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(exe->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &info)) {
        return std::nullopt;
    }
    // The child holds its own copies now; ours would keep the pipe from ending.
    write_end.reset();
    null_in.reset();
    null_err.reset();

    CapturedRun run;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        run.standard_output.append(buffer, got);
    }
    run.exit_code = finish_child(info);
    return run;
}

namespace {

/// The child's environment block: `block` (else this process's environment) less
/// any entry named kHandedClaimVariable, which is ours to set, then that variable
/// with `handed` when there is one. Ends with the empty entry that closes a block.
std::wstring child_environment_block(const std::optional<std::u16string>& block,
                                     const std::optional<std::wstring>& handed) {
    std::wstring source;
    if (block) {
        source.assign(block->begin(), block->end());
    } else {
        std::lock_guard guard(env_lock());
        if (wchar_t* current = ::GetEnvironmentStringsW()) {
            const wchar_t* end = current;
            while (*end != L'\0') end += std::wcslen(end) + 1;
            source.assign(current, static_cast<std::size_t>(end - current));
            ::FreeEnvironmentStringsW(current);
        }
    }
    const std::wstring name = widen(kHandedClaimVariable);
    std::wstring environment;
    for (std::size_t at = 0; at < source.size();) {
        std::size_t end = source.find(L'\0', at);
        if (end == std::wstring::npos) end = source.size();
        std::wstring_view entry(source.data() + at, end - at);
        at = end + 1;
        if (entry.empty()) break;
        auto eq = entry.find(L'=', 1);
        std::wstring_view entry_name = entry.substr(0, eq);
        const bool ours = entry_name.size() == name.size() &&
                          std::equal(entry_name.begin(), entry_name.end(), name.begin(), [](wchar_t a, wchar_t b) {
                              return std::towupper(a) == std::towupper(b);
                          });
        if (ours) continue;
        environment.append(entry);
        environment.push_back(L'\0');
    }
    if (handed) {
        environment += name + L"=" + *handed;
        environment.push_back(L'\0');
    }
    // A block is ended by an empty entry (an empty block by two zeros).
    environment.append(2, L'\0');
    return environment;
}

}  // namespace

std::expected<int, std::string> run_child_and_wait(const ChildLaunch& launch) {
    // The child shares this process's console: its standard handles are the
    // three usable ones of this process, marked inheritable (the marks stay).
    const DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE std_handles[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> handle_list;
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = ::GetStdHandle(kStdIds[i]);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
        std_handles[i] = handle;
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // Output and error are often one handle, and the handle list must not
        // name a handle twice.
        if (std::find(handle_list.begin(), handle_list.end(), handle) == handle_list.end()) {
            handle_list.push_back(handle);
        }
    }
    // A passed-on claim: the child learns through an inherited handle of this
    // process whether it still runs once the child holds a claim of its own.
    UniqueHandle parent_for_child;
    std::optional<std::wstring> handed_value;
    if (launch.claim != nullptr) {
        HANDLE duplicate = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &duplicate,
                               SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
            return std::unexpected(last_error("DuplicateHandle"));
        }
        parent_for_child.reset(duplicate);
        handle_list.push_back(duplicate);
        handed_value = std::to_wstring(reinterpret_cast<std::uintptr_t>(duplicate)) + L":" +
                       std::to_wstring(::GetCurrentProcessId());
    }
    const bool has_handles = !handle_list.empty();

    AttributeList attributes;
    if (auto error = attributes.init()) return std::unexpected(*error);
    if (has_handles && !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    handle_list.data(), handle_list.size() * sizeof(HANDLE), nullptr,
                                                    nullptr)) {
        return std::unexpected(std::string("UpdateProcThreadAttribute failed"));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = has_handles ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles[0];
    startup.StartupInfo.hStdOutput = std_handles[1];
    startup.StartupInfo.hStdError = std_handles[2];
    startup.lpAttributeList = has_handles ? attributes.get() : nullptr;

    // CreateProcessW may write into the command line, so it gets its own copy.
    std::wstring command_line(launch.command_line.begin(), launch.command_line.end());
    if (command_line.empty() || command_line.front() == L'\0') {
        command_line.clear();
        command_line = L"\"" + launch.exe.native() + L"\"";
        for (const auto& arg : launch.args) {
            command_line.push_back(L' ');
            append_quoted_argument(command_line, std::wstring_view(widen(arg)));
        }
    }
    command_line.push_back(L'\0');
    std::wstring environment;
    const bool own_environment = launch.environment_block || handed_value;
    if (own_environment) environment = child_environment_block(launch.environment_block, handed_value);

    DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
    if (has_handles) flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (own_environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    void* environment_arg = own_environment ? static_cast<void*>(environment.data()) : nullptr;

    PROCESS_INFORMATION info{};
    auto launch_with = [&](DWORD creation_flags) {
        return windows_seams::create_process_w(nullptr, command_line.data(), nullptr, nullptr, TRUE, creation_flags,
                                               environment_arg, nullptr, &startup.StartupInfo, &info);
    };
    BOOL started = launch_with(flags);
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && error == ERROR_ACCESS_DENIED) {
        // A job that does not allow breakaway refuses the flag; the child then
        // stays in that job.
        started = launch_with(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
        error = started ? ERROR_SUCCESS : ::GetLastError();
    }
    attributes.reset();
    if (!started) return std::unexpected("CreateProcessW failed (err=" + std::to_string(error) + ")");

    int code = finish_child(info);
    return code == static_cast<int>(STILL_ACTIVE) ? -1 : code;
}

// ------------------------------------------------------------------ console

namespace {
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

// Processes on Windows: pids, the process table, and children started and waited for.
#include "platform/platform.h"

// The Windows headers, in the order they must come.
#include "platform/util_win32.h"
#include <tlhelp32.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "base/quote_argument.h"
#include "base/utf8.h"
#include "platform/child_command.h"
#include "platform/windows_seams.h"

namespace qiv::platform {

namespace {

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

/// This process's environment as "name=value" entries, unchanged (an entry
/// need not be valid UTF-16).
std::vector<std::u16string> current_environment_entries() {
    std::vector<std::u16string> entries;
    std::lock_guard guard(env_lock());
    if (wchar_t* current = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring_view text(entry);
            entries.emplace_back(text.begin(), text.end());
        }
        ::FreeEnvironmentStringsW(current);
    }
    return entries;
}

}  // namespace

std::expected<int, std::string> windows_seams::run_child_and_wait_with(const ChildLaunch& launch,
                                                                      CreateProcessWFunction create_process) {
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
    const std::u16string line = windows_command_line(launch.exe, launch.args);
    std::wstring command_line(line.begin(), line.end());
    std::wstring environment;
    const bool own_environment = !launch.env.empty() || handed_value;
    if (own_environment) {
        auto entries = launch.env.empty() ? current_environment_entries() : environment_entries(launch.env);
        std::optional<std::u16string> handed;
        if (handed_value) handed.emplace(handed_value->begin(), handed_value->end());
        const std::u16string block = windows_environment_block(std::move(entries), handed);
        environment.assign(block.begin(), block.end());
    }

    DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
    if (has_handles) flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (own_environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    void* environment_arg = own_environment ? static_cast<void*>(environment.data()) : nullptr;

    PROCESS_INFORMATION info{};
    auto launch_with = [&](DWORD creation_flags) {
        return create_process(nullptr, command_line.data(), nullptr, nullptr, TRUE, creation_flags, environment_arg,
                              nullptr, &startup.StartupInfo, &info);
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

std::expected<int, std::string> run_child_and_wait(const ChildLaunch& launch) {
    return windows_seams::run_child_and_wait_with(launch, &::CreateProcessW);
}

}  // namespace qiv::platform

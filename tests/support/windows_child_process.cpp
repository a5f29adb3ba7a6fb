// Windows side of the integration tests' child runner.
//
// A listener child (`poll`) gets a console of its own, without a window, so that
// interrupt() can deliver a real Ctrl-C to it and to nothing else: a small helper
// process (windows_test_child "ctrl-c PID", beside the test executable) attaches
// to that console and sends the event there. Every other child runs without a
// console: under Wine, creating one starts a console host that takes the child's
// standard files along, keeps them open after the child has ended, and never
// ends itself when the child is killed while it starts; the test directory then
// cannot be removed. A test that kills listeners that early starts them without
// one (ChildSpec::console). Standard handles are the given files.
#include <csignal>
#include <mutex>
#include <thread>

#include "base/quote_argument.h"
#include "child_process.h"
#include "perch/home.h"
#include "platform/child_command.h"
#include "platform/platform.h"
#include "platform/windows_seams.h"
#include "test_support.h"

namespace qiv::testing {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);

HANDLE process_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::filesystem::path beside_this_test(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    return (platform::current_exe_path()->parent_path() / path).lexically_normal();
}

HANDLE open_inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // No FILE_SHARE_DELETE: should a handle outlive the child, removing the test's
    // directory then fails at once instead of waiting on a pending delete.
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// UTF-8 to UTF-16 that also carries the three-byte form of an unpaired surrogate
// (ED A0..BF xx) across as that surrogate, so that a test can hand a child an
// argument that is not valid text, as it can with raw bytes on POSIX.
std::wstring widen_keeping_surrogates(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        bool ok = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            auto byte = static_cast<unsigned char>(text[i + k]);
            ok = (byte & 0xC0) == 0x80;
            cp = (cp << 6) | (byte & 0x3F);
        }
        if (!ok) {
            out.push_back(wchar_t(0xFFFD));
            ++i;
            continue;
        }
        i += length;
        if (cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string last_error(std::string_view what) { return std::string(what) + " failed: " + std::to_string(::GetLastError()); }

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildSpec& launch) {
    // One start at a time: the handles made inheritable here must not exist while
    // another thread starts a child (a helper process the system starts with it
    // could take them along and keep the test's files open).
    static std::mutex one_start;
    std::lock_guard started_one(one_start);
    HANDLE in = launch.stdin_file ? open_inheritable(*launch.stdin_file, GENERIC_READ, OPEN_EXISTING)
                                  : open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE pipe_reader = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (launch.stdout_pipe) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (::CreatePipe(&pipe_reader, &out, &inheritable, 0)) {
            ::SetHandleInformation(pipe_reader, HANDLE_FLAG_INHERIT, 0);
        } else {
            pipe_reader = INVALID_HANDLE_VALUE;
            out = INVALID_HANDLE_VALUE;
        }
    } else {
        out = open_inheritable(launch.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
    }
    HANDLE err = open_inheritable(launch.stderr_file, GENERIC_WRITE, CREATE_ALWAYS);
    auto close_all = [&] {
        for (HANDLE h : {in, out, err}) {
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        }
    };
    auto close_reader = [&] {
        if (pipe_reader != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_reader);
    };
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        auto error = last_error("CreateFileW");
        close_all();
        close_reader();
        return std::unexpected(error);
    }

    // Only the three standard handles go to the child, not those of other children.
    HANDLE handles[] = {in, out, err};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                     nullptr, nullptr)) {
        auto error = last_error("attribute list");
        close_all();
        close_reader();
        return std::unexpected(error);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;

    auto exe = beside_this_test(launch.exe);
    std::wstring line = L"\"" + exe.native() + L"\"";
    for (const auto& arg : launch.args) {
        line.push_back(L' ');
        append_quoted_argument(line, std::wstring_view(widen_keeping_surrogates(arg)));
    }
    auto block16 = platform::windows_environment_block(platform::environment_entries(launch.env), std::nullopt);
    std::wstring block(block16.begin(), block16.end());
    bool listener = !launch.args.empty() && launch.args.front() == "poll";
    DWORD console = launch.console.value_or(listener) ? CREATE_NO_WINDOW : DETACHED_PROCESS;
    PROCESS_INFORMATION info{};
    // Wine on a loaded machine now and then reports ERROR_INTERNAL_ERROR when the
    // new process died while its loader started it: that start is tried again, a
    // few times, as nothing of it ran.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) ::Sleep(250);
        std::wstring attempt_line = line;
        started = ::CreateProcessW(exe.c_str(), attempt_line.data(), nullptr, nullptr, TRUE,
                                   console | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                   block.data(), launch.cwd.c_str(), &startup.StartupInfo, &info);
        if (started || ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    auto error = started ? std::string() : last_error("CreateProcessW " + path_text(exe));
    ::DeleteProcThreadAttributeList(attributes);
    close_all();
    if (!started) {
        close_reader();
        return std::unexpected(error);
    }
    ::CloseHandle(info.hThread);
    ChildProcess child(static_cast<int>(info.dwProcessId), launch.stdout_file, launch.stderr_file);
    child.process_handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    if (pipe_reader != INVALID_HANDLE_VALUE) child.stdout_pipe_ = reinterpret_cast<std::intptr_t>(pipe_reader);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      stdout_file_(std::move(other.stdout_file_)),
      stderr_file_(std::move(other.stderr_file_)),
      process_handle_(std::exchange(other.process_handle_, 0)),
      stdout_pipe_(std::exchange(other.stdout_pipe_, -1)) {}

void ChildProcess::close_stdout_pipe() {
    if (stdout_pipe_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(stdout_pipe_, -1)));
}

ChildProcess::~ChildProcess() {
    close_stdout_pipe();
    if (process_handle_ == 0) return;
    if (!exit_code_) {
        ::TerminateProcess(process_of(process_handle_), 137);
        reap(true);
    }
    ::CloseHandle(process_of(process_handle_));
}


bool ChildProcess::reap(bool block) {
    if (exit_code_) return true;
    if (process_handle_ == 0) return false;
    if (::WaitForSingleObject(process_of(process_handle_), block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    ::GetExitCodeProcess(process_of(process_handle_), &code);
    exit_code_ = static_cast<int>(code);
    return true;
}

bool ChildProcess::running() { return process_handle_ != 0 && !reap(false); }

// Windows has no signals; every one but SIGINT ends the child as a kill would.
void ChildProcess::signal(int signal_number) {
    if (process_handle_ == 0 || exit_code_) return;
    if (signal_number == SIGINT) {
        interrupt();
        return;
    }
    ::TerminateProcess(process_of(process_handle_), static_cast<UINT>(128 + signal_number));
}

void ChildProcess::interrupt() {
    if (process_handle_ == 0 || exit_code_) return;
    ChildSpec sender;
    sender.exe = "windows_test_child.exe";  // detached: it attaches to the listener's console
    sender.args = {"ctrl-c", std::to_string(pid_)};
    sender.env = platform::env_list();
    sender.cwd = stdout_file_.parent_path();
    sender.stdout_file = stdout_file_.parent_path() / ("ctrl-c-" + std::to_string(pid_) + ".out");
    sender.stderr_file = stdout_file_.parent_path() / ("ctrl-c-" + std::to_string(pid_) + ".err");
    if (auto helper = start(sender)) (void)helper->wait_exit(std::chrono::seconds(30));
}

void ChildProcess::force_end() {
    if (process_handle_ == 0 || exit_code_) return;
    ::TerminateProcess(process_of(process_handle_), 137);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    return exit_code_;
}

void end_process(int pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    ::TerminateProcess(process, 137);
    ::CloseHandle(process);
}

}  // namespace qiv::testing

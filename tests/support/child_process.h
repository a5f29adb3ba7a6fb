// Runs the built qiv as a child process for the integration tests
// (child_process.cpp, with child_process_posix.cpp or windows_child_process.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::testing {

struct ChildSpec {
    std::filesystem::path exe;
    std::vector<std::string> args;                         // without argv[0]
    std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
    std::filesystem::path cwd;
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
    std::optional<std::filesystem::path> stdin_file;      // else /dev/null
    /// Standard output into a pipe whose reading end the test holds (see
    /// close_stdout_pipe) instead of stdout_file.
    bool stdout_pipe = false;
    /// POSIX: the child runs as the other account of other_user.h (its output
    /// files are opened before it drops). Ignored on Windows.
    bool as_other_user = false;
    /// Windows: whether the child gets a console of its own (without a window),
    /// which interrupt() needs. Unset: listeners (`poll`) get one, others do not.
    std::optional<bool> console;
};

/// One started child. The destructor kills it (SIGKILL, by pid) and reaps it when
/// it is still running, so a failing test never leaves a listener behind.
class ChildProcess {
public:
    static std::expected<ChildProcess, std::string> start(const ChildSpec& launch);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    std::string stdout_text() const;
    std::string stderr_text() const;

    /// Polls the output file until it contains `needle`; false on timeout or when
    /// the child has ended without writing it.
    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);

    /// Closes the test's reading end of a stdout_pipe child: the child's next write
    /// to stdout meets a pipe nobody reads.
    void close_stdout_pipe();

    /// Sends a signal to this child's pid (nothing once it has been reaped).
    void signal(int signal_number);
    void interrupt();  // SIGINT
    /// Ends the child at once, without a chance to tidy up: SIGKILL on POSIX,
    /// TerminateProcess on Windows.
    void force_end();

    /// The exit code (128 + signal when killed), or nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();

private:
    ChildProcess(int pid, std::filesystem::path stdout_file, std::filesystem::path stderr_file)
        : pid_(pid), stdout_file_(std::move(stdout_file)), stderr_file_(std::move(stderr_file)) {}
    bool wait_for(const std::filesystem::path& file, std::string_view needle, std::chrono::milliseconds timeout);
    bool reap(bool block);

    int pid_ = -1;
    std::optional<int> exit_code_;
    std::filesystem::path stdout_file_;
    std::filesystem::path stderr_file_;
    std::intptr_t process_handle_ = 0;  // Windows: the process handle, held until destruction
    std::intptr_t stdout_pipe_ = -1;    // the reading end of a stdout_pipe child (fd or HANDLE)
};

/// Ends a process that this test did not start itself (a listener's hand-off
/// child) at once, by pid: SIGKILL on POSIX, TerminateProcess on Windows. Call it
/// only while the pid is known to be that process's.
void end_process(int pid);

}  // namespace qiv::testing

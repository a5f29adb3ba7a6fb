// POSIX side of the integration tests' child runner. Tests are native only, so
// this file talks to the system directly instead of going through src/platform.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "other_user.h"
#include "test_support.h"

namespace qiv::testing {
namespace {

// Starts a child with fork and execve, sends it signals and collects its exit status with waitpid.
// The state that ties these together is the pid and the stored exit code: once reap has stored a
// code, the pid is no longer signalled or waited for. Polling waits, running() and the destructor
// go through reap, so a child may be asked about repeatedly and in whichever order.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildSpec& launch) {
    // Everything the child needs is built before fork: between fork and exec only
    // async-signal-safe calls are allowed, and the test process has threads.
    std::string exe = launch.exe.string();
    std::vector<std::string> arg_texts;
    arg_texts.push_back(exe);
    arg_texts.insert(arg_texts.end(), launch.args.begin(), launch.args.end());
    // These pointers lead into arg_texts, so that vector must be complete first: growing it later
    // could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& text : arg_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_texts;
    for (const auto& [name, value] : launch.env) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::string cwd = launch.cwd.string();
    std::string out = launch.stdout_file.string();
    std::string err = launch.stderr_file.string();
    std::string in = launch.stdin_file ? launch.stdin_file->string() : std::string("/dev/null");

    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps stray copies of both ends out of the executed program; dup2 onto 1
    // yields a descriptor without that flag, so stdout survives.
    if (launch.stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        if (launch.stdout_pipe) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        return std::unexpected(std::string("fork failed: ") + std::strerror(error));
    }
    if (pid == 0) {
        int in_fd = open(in.c_str(), O_RDONLY);
        int out_fd = launch.stdout_pipe ? pipe_fds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(err_fd, 2) < 0 || (launch.as_other_user && !become_other_user()) || chdir(cwd.c_str()) != 0) {
            // 126 means the setup failed, 127 below that execve did. _exit skips the exit handlers
            // and stdio buffers copied from the test process.
            _exit(126);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ChildProcess child(pid, launch.stdout_file, launch.stderr_file);
    if (launch.stdout_pipe) {
        close(pipe_fds[1]);
        child.stdout_pipe_ = pipe_fds[0];
    }
    return child;
}

// Leaves the source with pid and pipe at -1, so its destructor neither kills the child nor closes
// the pipe.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      stdout_file_(std::move(other.stdout_file_)),
      stderr_file_(std::move(other.stderr_file_)),
      stdout_pipe_(std::exchange(other.stdout_pipe_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    close_stdout_pipe();
}

void ChildProcess::close_stdout_pipe() {
    if (stdout_pipe_ >= 0) close(static_cast<int>(std::exchange(stdout_pipe_, -1)));
}


// The status can be collected only once, so it is cached; with WNOHANG, waitpid returns 0 while
// the child runs, which gives false.
bool ChildProcess::reap(bool block) {
    if (exit_code_) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        exit_code_ = exit_code_of(status);
        return true;
    }
    return false;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

void ChildProcess::signal(int signal_number) {
    // An ended but unreaped child still occupies its pid; after reaping, the system may give that
    // number to another process.
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, signal_number);
    }
}

void ChildProcess::interrupt() { signal(SIGINT); }

void ChildProcess::force_end() { signal(SIGKILL); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reaping comes before the deadline check, so even a zero timeout reports a child that has
    // already ended.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return exit_code_;
}

void end_process(int pid) {
    // kill treats 0 and negative numbers as process groups or broadcasts, hence the guard.
    if (pid > 0) kill(pid, SIGKILL);
}

}  // namespace qiv::testing

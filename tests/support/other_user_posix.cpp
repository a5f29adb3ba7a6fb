// POSIX side of the other-account tests. Tests are native only here, so this
// file talks to the system directly instead of going through src/platform.
#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qiv::testing {

std::optional<std::string> other_user_unavailable() {
    if (::geteuid() != 0) return "needs root to act as uid " + std::to_string(kOtherUid) + " (CI runs as root)";
    return std::nullopt;
}

bool become_other_user() {
    // The user goes last because giving up root takes away the right to change groups. Each call
    // sets the real, effective and saved id together, so no saved root id is left to switch back
    // to.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherGid, kOtherGid, kOtherGid) == 0 &&
           ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0 && ::geteuid() == kOtherUid;
}

void report_line(int report_fd, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    // A pipe may take only part of the text per call, so the loop sends the rest. An interrupted
    // write is retried; after another error the remainder is dropped without a word to the caller.
    while (!rest.empty()) {
        ssize_t n = ::write(report_fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

OtherUserChild::OtherUserChild(const std::function<int(int report_fd)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        if (!become_other_user()) ::_exit(125);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    // The parent's copy of the writing end is closed by now, so once the child's side is closed
    // too, read() returns 0 instead of blocking.
    report_fd_ = fds[0];
}

OtherUserChild::~OtherUserChild() {
    // A known exit code means wait_exit() has already reaped the child, and the system may have
    // given its pid to another process, so it must not be signalled.
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report_fd_);
}

std::optional<std::string> OtherUserChild::next_report(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read can bring several lines, so those already buffered are handed out before the
        // clock or the pipe is looked at, even with a zero timeout.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{report_fd_, POLLIN, 0};
        // A timeout and an interrupting signal both go round again; the deadline check above
        // decides whether to give up.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
        if (n == 0) return std::nullopt;  // the child has gone
        if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<int> OtherUserChild::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // A death by signal is reported the way a shell does: SIGKILL, number 9, gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
}

}  // namespace qiv::testing

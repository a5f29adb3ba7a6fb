// A second local account for the tests of who may come in. POSIX only: the test
// process must run as root (as CI does) to become that account in a forked child.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::testing {

/// The other account: "nobody" on Debian, which owns nothing a test uses.
inline constexpr unsigned kOtherUid = 65534;
inline constexpr unsigned kOtherGid = 65534;

/// Why this process cannot act as the other account (it does not run as root),
/// or nothing when it can.
std::optional<std::string> other_user_unavailable();

/// Drops the calling process to the other account for good: no supplementary
/// groups (root's group would still open group-readable files), then the group,
/// then the user. False when a step failed. For a freshly forked child only.
bool become_other_user();

/// Writes one line to a report pipe, from a child's body.
void report_line(int report_fd, std::string_view line);

/// A forked child that runs as the other account and reports lines to the test
/// through a pipe. Killed (by its pid) and reaped on destruction.
class OtherUserChild {
public:
    /// Forks; the child drops to the other account, runs `body` with the writing
    /// end of the report pipe and exits with what it returns (125 when the drop
    /// failed). Only system calls belong in `body`: the test process has threads.
    explicit OtherUserChild(const std::function<int(int report_fd)>& body);
    OtherUserChild(const OtherUserChild&) = delete;
    OtherUserChild& operator=(const OtherUserChild&) = delete;
    ~OtherUserChild();

    /// The next line the child reported, without its line feed; nothing when none
    /// came within `timeout` or the child has ended without one.
    std::optional<std::string> next_report(std::chrono::milliseconds timeout);

    /// The child's exit code, or nothing when it has not ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int report_fd_ = -1;
    std::string pending_;
    std::optional<int> exit_code_;
};

}  // namespace qiv::testing

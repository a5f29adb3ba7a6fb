// A fixture for tests that run the built qiv: each test gets its own home, user
// profile and working directory, handed to every child through its environment.
// Every child started here is killed by pid in TearDown if it is still running.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace qiv::testing {

using namespace std::chrono_literals;

/// Variables to set (value) or remove (nullopt) in a child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunResult {
    std::optional<int> exit_code;  // nothing: it did not end in time (and was killed)
    std::string out;
    std::string err;
};

// Generous bounds: the machine is shared and slow at times; a passing run never
// waits for them.
inline constexpr auto kStartTimeout = 20s;
inline constexpr auto kEndTimeout = 15s;

class QivCliTest : public ::testing::Test {
public:
    /// run() from any thread at once with others: the child is not kept with the
    /// test's other children, and is killed when it does not end in time. `name`
    /// names its output files and must be unique within the test.
    RunResult run_concurrently(std::vector<std::string> args, const std::string& name);

protected:
    void SetUp() override;
    void TearDown() override;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "yrn"; }
    fs::path user_dir() const { return root_ / "user"; }
    fs::path work_dir() const { return root_ / "work"; }
    fs::path qivery() const { return home() / "qivery"; }
    fs::path perch_dir(const std::string& id) const { return qivery() / id; }
    fs::path pulse_file(const std::string& id) const { return home() / "pulses" / (id + ".json"); }

    /// Starts qiv with `args`; the child lives until the test ends at the latest.
    ChildProcess& start(std::vector<std::string> args, const EnvChanges& env = {},
                        std::optional<std::string> stdin_text = std::nullopt);
    /// start() without a console of its own on Windows, even for a listener (see
    /// ChildSpec::console): for listeners that are killed while they start.
    ChildProcess& start_without_console(std::vector<std::string> args);
    /// start() with standard output into a pipe the test holds (close_stdout_pipe).
    ChildProcess& start_with_stdout_pipe(std::vector<std::string> args, const EnvChanges& env = {});
    /// Starts another program of the build (a test helper) the way start() starts qiv.
    ChildProcess& start_program(const fs::path& exe, std::vector<std::string> args, const EnvChanges& env = {},
                                std::optional<std::string> stdin_text = std::nullopt, bool stdout_pipe = false);
    /// Starts qiv and waits for it to end.
    RunResult run(std::vector<std::string> args, const EnvChanges& env = {},
                  std::optional<std::string> stdin_text = std::nullopt);
    /// run() as the other account of other_user.h (POSIX, the test running as root).
    RunResult run_as_other_user(std::vector<std::string> args, const EnvChanges& env = {});

    /// `poll <id> listen --poll-interval-ms 100 <extra>`; waits until the listener
    /// is idle (its .idle-ready marker exists). Fails the test on timeout.
    ChildProcess& start_listener(const std::string& id, std::vector<std::string> extra = {},
                                 const EnvChanges& env = {});

private:
    std::vector<std::pair<std::string, std::string>> child_env(const EnvChanges& changes) const;
    ChildSpec child_spec(const fs::path& exe, std::vector<std::string> args, const EnvChanges& env,
                         std::optional<std::string> stdin_text, bool stdout_pipe);
    ChildProcess& launch(const ChildSpec& request);
    RunResult wait_for_end(ChildProcess& child);

    fs::path root_;
    std::optional<ScopedEnv> home_env_;
    std::deque<ChildProcess> children_;
    int started_ = 0;
};

/// Removes and restores a perch's idle marker every 50 ms, as a busy agent would,
/// until destroyed; leaves the marker in place.
class FlickeringIdleMarker {
public:
    explicit FlickeringIdleMarker(std::string id);
    ~FlickeringIdleMarker();
    FlickeringIdleMarker(const FlickeringIdleMarker&) = delete;
    FlickeringIdleMarker& operator=(const FlickeringIdleMarker&) = delete;

private:
    std::string id_;
    std::jthread thread_;
};

/// A program that the build puts beside the test executable.
fs::path beside_test_executable(std::string_view file_name);

/// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// Takes the idle marker of the perch at `perch` away, as the agent's host does.
/// On Windows the listener's own use of the marker (its look, or its write right
/// after start-up) can briefly block the removal, so it is retried.
void mark_agent_busy(const fs::path& perch);

/// The listener's cyan status line and red warning line, as written on stderr.
std::string status_line_text(std::string_view mark, std::string_view text);
std::string warning_line_text(std::string_view text);

/// Lines of a captured stream that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

}  // namespace qiv::testing

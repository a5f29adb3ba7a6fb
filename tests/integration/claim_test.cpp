// "Does a listener run for this perch?" is answered by its claim alone: a pid
// recorded for it may have gone to any other program, and a listener that was
// killed, at any moment, leaves the next one a perch to claim afresh (READY).
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "platform/platform.h"
#include "qiv_fixture.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qiv::testing {
namespace {

std::string ready_line(const std::string& id) { return status_line_text("\u2713", "READY:" + id + " (yrn v1.11.19)"); }

std::vector<std::string> listen_args(const std::string& id) { return {"poll", id, "listen", "--poll-interval-ms", "100"}; }

class ClaimTest : public QivCliTest {
protected:
    /// What `qiv status ID --json` says of the perch's listener ("alive", "stopped", ...).
    std::string listener_state(const std::string& id) {
        RunResult status = run({"status", id, "--json"});
        auto json = nlohmann::json::parse(status.out, nullptr, false);
        if (status.exit_code != 0 || !json.is_object() || !json["perches"].is_array() || json["perches"].empty()) {
            return "(no answer: " + status.err + status.out + ")";
        }
        return json["perches"][0]["listener"].get<std::string>();
    }
};

// An interrupt right after READY ends the listener in order; a kill at any moment
// leaves its ready file behind. Either way the next listener claims the perch and
// says READY, which is what a host that starts one waits for.
TEST_F(ClaimTest, EveryListenerAfterAnyEndOfTheLastSaysReady) {
    std::mt19937 random(std::random_device{}());
    constexpr int kKills = 4;
    for (int round = 0; round <= kKills; ++round) {
        const bool interrupted = round == 0;
        const std::string id = "phoenix";
        SCOPED_TRACE(interrupted ? "interrupted right after READY" : "killed, round " + std::to_string(round));
        // Under Wine a listener killed while it starts takes a console host of its
        // own along, which keeps the test's output files open: only the one that
        // is interrupted needs a console.
        ChildProcess& last = interrupted ? start(listen_args(id)) : start_without_console(listen_args(id));
        if (interrupted) {
            ASSERT_TRUE(last.wait_for_stderr("READY:" + id, kStartTimeout)) << last.stderr_text();
#ifdef _WIN32
            last.interrupt();
#else
            last.signal(SIGTERM);
#endif
            EXPECT_EQ(last.wait_exit(kEndTimeout), 0) << last.stderr_text();
            EXPECT_NE(last.stderr_text().find("TERMINATED:" + id), std::string::npos) << last.stderr_text();
        } else {
            // Anywhere from before its claim to well into its loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 400)(random)));
            last.force_end();
#ifndef _WIN32
            // Ended, but not collected yet: its claim is free all the same.
            const fs::path stat = "/proc/" + std::to_string(last.pid()) + "/stat";
            ASSERT_TRUE(wait_until([&] {
                std::ifstream in(stat);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                auto close = text.rfind(')');
                return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
            }, kEndTimeout));
#endif
            EXPECT_NE(listener_state(id), "alive");
        }
        clear_idle_ready(id);  // a killed listener may leave it
        ChildProcess& next = start(listen_args(id));
        EXPECT_TRUE(next.wait_for_stderr(ready_line(id), kStartTimeout)) << next.stderr_text();
        EXPECT_EQ(next.stderr_text().find("DUPLICATE"), std::string::npos) << next.stderr_text();
        EXPECT_EQ(listener_state(id), "alive");
        EXPECT_TRUE(last.wait_exit(kEndTimeout).has_value());
        RunResult stopped = run({"stop", id, "--wait"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(next.wait_exit(kEndTimeout), 0) << next.stderr_text();
    }
}

// A perch that no listener of this release has claimed (no claim file) may still
// be served by one of an earlier release, known only by the pid in its record:
// that pid refuses a start only while it names a running qiv.
TEST_F(ClaimTest, APerchWithoutClaimFileIsRefusedOnlyWhileItsRecordNamesARunningQiv) {
    ChildProcess& other = start_listener("other");  // a qiv that runs, serving another perch
    struct Case {
        std::string name;
        int pid;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a running qiv", other.pid(), true},
        {"a running program that is not qiv", static_cast<int>(platform::current_pid()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "legacy";
        remove_tree(perch_dir(id));
        fs::remove(home() / "claims" / (id + ".lock"));
        spit(perch_dir(id) / "info.json", "{\"qiv_id\":\"legacy\",\"pid\":" + std::to_string(c.pid) + "}");
        EXPECT_EQ(listener_state(id), c.refused ? "alive" : "stopped");
        if (c.refused) {
            RunResult refused = run(listen_args(id));
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_NE(refused.err.find("DUPLICATE:" + id + " already has an active listener (pid " +
                                       std::to_string(c.pid) + ")"),
                      std::string::npos)
                << refused.err;
        } else {
            ChildProcess& listener = start(listen_args(id));
            EXPECT_TRUE(listener.wait_for_stderr(ready_line(id), kStartTimeout)) << listener.stderr_text();
            RunResult stopped = run({"stop", id, "--wait"});
            EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
            EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
        }
    }
}

#ifndef _WIN32
/// Writes the pid the kernel hands out last; the next process started gets the one after.
bool set_last_pid(int pid) {
    std::ofstream out("/proc/sys/kernel/ns_last_pid");
    out << pid;
    out.flush();
    return static_cast<bool>(out);
}

// The pid of a stopped listener, given to another program: its perch is free to
// claim, and it is not shown as running.
TEST_F(ClaimTest, AStoppedListenersPidInAnotherProgramNeitherRefusesAStartNorLooksAlive) {
    if (::geteuid() != 0) GTEST_SKIP() << "forcing a pid onto a process needs root";
    if (!std::ofstream("/proc/sys/kernel/ns_last_pid")) GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid is not writable";
    const std::string id = "lead";
    ChildProcess& first = start_listener(id);
    const int old_pid = first.pid();
    RunResult stopped = run({"stop", id, "--wait"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_EQ(first.wait_exit(kEndTimeout), 0);  // collected: its pid is free for another
    ASSERT_NE(slurp(perch_dir(id) / "info.json").find("\"pid\":" + std::to_string(old_pid)), std::string::npos);

    // Other processes of the machine may take the pid first; each try is cheap.
    ChildProcess* impostor = nullptr;
    for (int attempt = 0; attempt < 200 && impostor == nullptr; ++attempt) {
        if (!set_last_pid(old_pid - 1)) GTEST_SKIP() << "ns_last_pid cannot be written";
        ChildProcess& sleeper = start_program("/bin/sleep", {"60"});
        if (sleeper.pid() == old_pid) {
            impostor = &sleeper;
        } else {
            sleeper.force_end();
            (void)sleeper.wait_exit(kEndTimeout);
        }
    }
    if (impostor == nullptr) GTEST_SKIP() << "another process took pid " << old_pid << " every time";

    EXPECT_EQ(listener_state(id), "stopped");
    RunResult stop_again = run({"stop", id});
    EXPECT_EQ(stop_again.exit_code, 1) << "nothing runs to be stopped: " << stop_again.out;
    ChildProcess& next = start(listen_args(id));
    EXPECT_TRUE(next.wait_for_stderr(ready_line(id), kStartTimeout)) << next.stderr_text();
    EXPECT_EQ(next.stderr_text().find("DUPLICATE"), std::string::npos) << next.stderr_text();
    EXPECT_EQ(listener_state(id), "alive");
    EXPECT_TRUE(impostor->running()) << "the sleeper was the one ended";
}
#endif

}  // namespace
}  // namespace qiv::testing

// The two alarm-timing scenarios: a pulse is fired into the perch's spool within
// 5 s, whether it was overdue when the listener started or falls due while the
// listener waits.
#include "alarm_timing.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <limits>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"
#include "isolated_env.h"
#include "listener/startup.h"
#include "perch/home.h"
#include "platform/console.h"
#include "pulses/pulses.h"
#include "store/spool.h"

namespace qiv::selfcheck {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr std::string_view kFiredPrefix = "TIMED PULSE ";

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A missing file means no sign of firing yet, and so does an unreadable one, whose text falls back
// to empty. Only a file that exists and holds an empty array counts.
bool pulse_file_emptied(const std::string& id) {
    auto path = pulse_file_path(id);
    if (!path_exists(path)) {
        return false;
    }
    return trim(read_file(path).value_or("")) == "[]";
}

// A failed spool read is treated as not fired, so wait_for_fire simply looks again on its next
// turn.
bool fired_pulse_spooled(const std::string& id) {
    auto rows = peek_undelivered_by_id(id);
    if (!rows) {
        return false;
    }
    for (const auto& row : *rows) {
        if (row.body.starts_with(kFiredPrefix)) {
            return true;
        }
    }
    return false;
}

std::int64_t checked_offset(std::int64_t base, std::int64_t offset) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The limit is moved by the offset instead of adding first, because signed overflow is
    // undefined. With an offset of 2 and a base of kMax - 1, the base exceeds kMax - 2 and the
    // call throws.
    if ((offset > 0 && base > kMax - offset) || (offset < 0 && base < kMin - offset)) {
        throw std::overflow_error("pulse epoch out of range");
    }
    return base + offset;
}

/// How long a scenario gives its listener to end once its perch is gone (the
/// listener notices within one 500 ms turn).
constexpr std::chrono::milliseconds kListenerEndGrace = 3s;

constexpr std::chrono::milliseconds kFireLimit = 5s;

/// Seconds with two decimals, e.g. "2.41".
std::string seconds_text(std::chrono::milliseconds ms) {
    // The sign is printed apart from the magnitude, since -410 ms divided by 1000 is 0 and would
    // lose it; the result is "-0.41". The margin goes negative when the elapsed time passes the
    // limit.
    auto count = ms.count() < 0 ? -ms.count() : ms.count();
    char buffer[48];
    // Hundredths are cut, not rounded: 2419 ms gives 2 and 41, and 2050 ms keeps its zero as
    // "2.05".
    std::snprintf(buffer, sizeof buffer, "%s%lld.%02lld", ms.count() < 0 ? "-" : "", static_cast<long long>(count / 1000),
                  static_cast<long long>(count % 1000 / 10));
    return buffer;
}

/// One line per scenario with the measured time against the limit, so a run shows
/// its margin and not only a pass. The watch polls every 200 ms, so the figure is
/// up to that much late.
void record_fire_time(steady_clock::time_point watch_started, bool fired) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - watch_started);
    ::testing::Test::RecordProperty("fire_ms", static_cast<int>(elapsed.count()));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? test->name() : "scenario";
    if (fired) {
        write_stdout_line("[  TIMING  ] " + name + ": pulse fired after " + seconds_text(elapsed) + " s of its " +
                          seconds_text(kFireLimit) + " s limit (" + seconds_text(kFireLimit - elapsed) +
                          " s to spare)");
    } else {
        write_stdout_line("[  TIMING  ] " + name + ": pulse not fired after " + seconds_text(elapsed) +
                          " s; limit " + seconds_text(kFireLimit) + " s");
    }
}

}  // namespace

// Destroying a joinable std::thread terminates the process, so a test that leaves before finish
// lets the thread run on detached.
ListenerThread::~ListenerThread() {
    if (thread_.joinable()) thread_.detach();
}

// Call this after the perch is cleaned up, which is what makes the listener end. A join has no
// timeout, so the flag is polled first and the join happens only once the thread is at its very
// end; a listener still running after the grace is detached.
void ListenerThread::finish(std::chrono::milliseconds grace) {
    const auto deadline = steady_clock::now() + grace;
    while (ended_ && !ended_->load() && steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!thread_.joinable()) return;
    if (ended_ && ended_->load()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

std::expected<ListenerThread, std::string> spawn_listener(std::string id) {
    ListenerOptions options{
        .id = std::move(id),
        .mode = "msg",
        .force = true,
        .live = true,
        .psyche = false,
        .poll_interval_ms = 500,
        .session_id = std::nullopt,
        .wake_timeout_secs = 30,
        .exit_after_batch = false,
        .parent = std::nullopt,
        // The runner has to report every scenario; a listener that ended the
        // process when its perch was cleaned up would cut the run short.
        .ending = ListenerEnding::return_to_caller,
        .sink = nullptr,
        .terminate = nullptr,
    };
    // The thread and the returned handle share ownership of the flag, so a detached listener can
    // still set it after the handle is gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        // An exception leaving a thread's function would terminate the whole run, so each kind is
        // caught and reported inside the thread.
        std::thread thread([options = std::move(options), ended] {
            try {
                run_listener(options);
            } catch (const FatalError& error) {
                write_stderr_line(error.message() + ": " + error.cause());
            } catch (const std::exception& error) {
                write_stderr_line(error.what());
            } catch (...) {
                write_stderr_line("listener stopped by an unknown exception");
            }
            // Set after the handlers, so a listener that failed counts as ended too and finish can
            // join it.
            ended->store(true);
        });
        return ListenerThread(std::move(thread), std::move(ended));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("Failed to start the listener thread: ") + error.what());
    }
}

// Either sign is enough: the emptied pulse file or the spooled message. A timeout that would push
// the deadline past the clock's range throws instead of wrapping.
bool wait_for_fire(const std::string& id, std::chrono::milliseconds timeout) {
    auto now = steady_clock::now();
    if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now)) {
        throw std::overflow_error("fire deadline out of range");
    }
    const auto deadline = now + timeout;
    static_cast<void>(ensure_qivery_dir());
    for (;;) {
        // The deadline is tested before the signs, so a zero timeout returns false without
        // looking, and a pulse first seen after a sleep that crosses the limit counts as late.
        if (steady_clock::now() >= deadline) {
            return false;
        }
        if (pulse_file_emptied(id) || fired_pulse_spooled(id)) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
}

TEST(alarm_timing, mid_iteration_alarm_fires_within_5s) {
    auto env = ensure_isolated_env();
    ASSERT_TRUE(env) << env.error();
    const auto id = unique_perch_id("mid-iter");
    cleanup_perch(id);
    auto spawned = spawn_listener(id);
    ASSERT_TRUE(spawned) << spawned.error();
    ListenerThread& listener = *spawned;

    // Gives the listener time to get through its startup, so that the pulse scheduled next is met
    // by the waiting loop and not by the startup scan.
    std::this_thread::sleep_for(2s);
    static_cast<void>(schedule_pulse(id, checked_offset(wall_clock_secs(), 2), "mid-iter-fire-me"));
    clear_idle_ready(id);
    // The watch starts after the warm-up sleep, and the pulse is due about 2 s later, which leaves
    // roughly 3 s of the limit for firing it.
    const auto watch_started = steady_clock::now();
    const bool fired = wait_for_fire(id, kFireLimit);
    record_fire_time(watch_started, fired);

    // Cleanup and finish come before the verdict because FAIL returns from the test at once, and
    // cleanup comes first because the listener would otherwise use up the whole grace.
    cleanup_perch(id);
    listener.finish(kListenerEndGrace);
    if (!fired) {
        FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
    }
}

TEST(alarm_timing, startup_scan_still_fires_within_5s) {
    auto env = ensure_isolated_env();
    ASSERT_TRUE(env) << env.error();
    const auto id = unique_perch_id("startup-scan");
    cleanup_perch(id);
    // Scheduled before the listener exists and 5 s in the past, so the pulse is already overdue at
    // startup.
    static_cast<void>(schedule_pulse(id, checked_offset(wall_clock_secs(), -5), "startup-scan-fire-me"));
    auto spawned = spawn_listener(id);
    ASSERT_TRUE(spawned) << spawned.error();
    ListenerThread& listener = *spawned;

    const auto watch_started = steady_clock::now();
    const bool fired = wait_for_fire(id, kFireLimit);
    record_fire_time(watch_started, fired);

    cleanup_perch(id);
    listener.finish(kListenerEndGrace);
    if (!fired) {
        FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
    }
}

}  // namespace qiv::selfcheck

// The listener's timing promise under load: a due pulse fires within 5 s while
// peers keep stalling its TCP port and a thousand future pulses are pending.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "store/registry.h"

namespace qiv::testing {
namespace {

using PulseTimingTest = QivCliTest;

constexpr int kFuturePulses = 1000;
constexpr auto kPromise = 5s;

/// Keeps the listener's port busy with peers that never finish a frame: every
/// 100 ms one connects and sends nothing, the next sends a length and part of the
/// text. Their sockets stay open until the staller is destroyed.
class PortStaller {
public:
    explicit PortStaller(platform::Ipv4Address address)
        : thread_([this, address](std::stop_token stop) { run(stop, address); }) {}

    int connections() const { return connections_.load(); }

private:
    void run(std::stop_token stop, platform::Ipv4Address address) {
        std::deque<platform::Socket> open;
        for (int n = 0; !stop.stop_requested(); ++n) {
            auto socket = platform::connect_with_timeout(address, 1000);
            if (socket) {
                if (n % 2 == 1) {
                    (void)platform::send_all(*socket, std::string("\0\0\0\x64partial", 11));
                }
                open.push_back(std::move(*socket));
                ++connections_;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::atomic<int> connections_{0};
    std::jthread thread_;  // last: stopped and joined before the counter goes
};

std::string future_pulses_text(std::int64_t from_epoch) {
    nlohmann::ordered_json pulses = nlohmann::ordered_json::array();
    for (int i = 0; i < kFuturePulses; ++i) {
        pulses.push_back({{"epoch", from_epoch + i}, {"message", "later " + std::to_string(i)}});
    }
    return pulses.dump(2);
}

TEST_F(PulseTimingTest, DuePulseFiresWithinFiveSecondsUnderStallsAndManyPendingPulses) {
    spit(pulse_file("gale"), future_pulses_text(wall_clock_secs() + 3600));
    // The default poll interval of 500 ms, as an agent runs it.
    ChildProcess& listener = start({"poll", "gale", "listen"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir("gale") / ".idle-ready") || !listener.running(); },
                           kStartTimeout));
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    auto address = lookup_address("gale", qivery());
    ASSERT_TRUE(address.has_value());
    auto parsed = parse_address(*address);
    ASSERT_TRUE(parsed.has_value()) << *address;

    PortStaller staller(*parsed);
    ASSERT_TRUE(wait_until([&] { return staller.connections() >= 2; }, kStartTimeout));

    auto scheduled = std::chrono::steady_clock::now();
    ASSERT_TRUE(schedule_pulse("gale", wall_clock_secs() + 2, "under load").has_value());
    bool fired = listener.wait_for_stdout(">under load</EVENT>", 30s);
    auto elapsed = std::chrono::steady_clock::now() - scheduled;
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    RecordProperty("fire_ms", static_cast<int>(elapsed_ms));
    std::printf("[          ] due pulse shown %lld ms after scheduling (%d stalled connections)\n",
                static_cast<long long>(elapsed_ms), staller.connections());

    ASSERT_TRUE(fired) << listener.stdout_text() << listener.stderr_text();
    EXPECT_LT(elapsed, kPromise);
    // None of the pending pulses was lost or fired early.
    EXPECT_EQ(load_pulse_file(pulse_file("gale")).entries.size(), static_cast<std::size_t>(kFuturePulses));

    EXPECT_EQ(run({"stop", "gale"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
}

}  // namespace
}  // namespace qiv::testing

// The listener's wait serves every peer at once: silent peers hold nobody up, slow
// but honest senders are served, pulses fire on their second meanwhile.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "reference_frames.h"
#include "store/registry.h"
#include "store/spool.h"
#include "wire/frame_codec.h"
#include "wire/send_policy.h"

namespace qiv::testing {
namespace {

using EngineTest = QivCliTest;
using Clock = std::chrono::steady_clock;

constexpr auto kPromise = 5s;

// Under a sanitizer the listener runs many times slower and the machine's other
// work weighs more: its figures are shown, and the time promises are left to the
// uninstrumented run (the figures of a quiet machine are `make bench`'s).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QIV_ENGINE_INSTRUMENTED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QIV_ENGINE_INSTRUMENTED)
constexpr bool kTimePromisesChecked = false;
#else
constexpr bool kTimePromisesChecked = true;
#endif

/// Connects, waits `pause`, writes one frame and, as send_message does, waits
/// with its side open; true when the listener then acknowledged it.
bool send_slowly(const platform::Ipv4Address& address, std::chrono::milliseconds pause, const std::string& body) {
    auto socket = platform::connect_with_timeout(address, 2000);
    if (!socket) return false;
    std::this_thread::sleep_for(pause);
    if (!platform::send_all(*socket, encode_frame("slow", body))) return false;
    return await_acknowledgement(*socket, 10s) == Acknowledgement::taken;
}

TEST_F(EngineTest, SilentPeersHoldUpNeitherMessagesNorPulsesAndSlowSendersAreServed) {
    // The default poll interval of 500 ms, as an agent runs it.
    ChildProcess& listener = start({"poll", "quay", "listen"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir("quay") / ".idle-ready") || !listener.running(); },
                           kStartTimeout));
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    auto text = lookup_address("quay", qivery());
    ASSERT_TRUE(text.has_value());
    auto address = parse_address(*text);
    ASSERT_TRUE(address.has_value()) << *text;

    // Two honest senders that pause before writing, well past one poll interval.
    bool short_pause_taken = false;
    bool long_pause_taken = false;
    std::jthread short_pause([&] { short_pause_taken = send_slowly(*address, 700ms, "after 0.7 s"); });
    std::jthread long_pause([&] { long_pause_taken = send_slowly(*address, 5s, "after 5 s"); });

    std::vector<platform::Socket> silent;
    for (int i = 0; i < 200; ++i) {
        auto socket = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(socket) << socket.error();
        silent.push_back(std::move(*socket));
    }
    std::this_thread::sleep_for(300ms);  // let the listener take them all in

    const std::int64_t due = wall_clock_secs() + 2;
    ASSERT_TRUE(schedule_pulse("quay", due, "on time").has_value());

    auto sent = Clock::now();
    RunResult send = run({"send", "quay", "through the crowd", "--from", "bob"});
    EXPECT_EQ(send.exit_code, 0) << send.err;
    ASSERT_TRUE(listener.wait_for_stdout(">through the crowd</EVENT>", 30s)) << listener.stdout_text();
    auto message_delay = Clock::now() - sent;

    ASSERT_TRUE(listener.wait_for_stdout(">on time</EVENT>", 30s)) << listener.stdout_text();
    // From the start of the pulse's second.
    const auto fire_delay = std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::seconds(due));

    short_pause.join();
    long_pause.join();
    EXPECT_TRUE(short_pause_taken);
    EXPECT_TRUE(long_pause_taken);
    EXPECT_TRUE(listener.wait_for_stdout(">after 0.7 s</EVENT>", 30s)) << listener.stdout_text();
    EXPECT_TRUE(listener.wait_for_stdout(">after 5 s</EVENT>", 30s)) << listener.stdout_text();

    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("[          ] with 200 silent peers: message shown after %lld ms (includes starting qiv send), "
                "pulse %lld ms after its second\n",
                ms(message_delay), ms(fire_delay));
    if (kTimePromisesChecked) {
        // One poll interval per silent peer would take 100 s here. The sender was
        // answered within its own wait (it says "delivered", not "queued"), and the
        // pulse fired within 5 s of its second.
        EXPECT_TRUE(send.out.starts_with("delivered to quay")) << send.out;
        EXPECT_LT(fire_delay, kPromise);
    }
    // Every message exactly once.
    EXPECT_EQ(lines_with(listener.stdout_text(), "through the crowd").size(), 1u);

    EXPECT_EQ(run({"stop", "quay"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
}

// An idle listener skips its drain while the spool's files keep their stamps;
// writes from another process, at a high rate or alone after a quiet spell, must
// still all be printed, once each, in order.
TEST_F(EngineTest, SpoolWritesFromAnotherProcessAreAllPrintedOnceInOrder) {
    ChildProcess& listener = start_listener("sink");
    constexpr int kMessages = 400;
    auto started = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(enqueue_message_by_id("sink", "src", "m" + std::to_string(i) + ".")) << i;
        // Bursts and short gaps, spread over a few seconds so that writes land on
        // both sides of the stamps' settle time.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * (i % 3)));
    }
    ASSERT_TRUE(listener.wait_for_stdout(">m" + std::to_string(kMessages - 1) + ".</EVENT>", 20s))
        << listener.stdout_text().size();

    // A lone write after the spool has been quiet for longer than the settle time.
    std::this_thread::sleep_for(3s);
    auto lone = Clock::now();
    ASSERT_TRUE(enqueue_message_by_id("sink", "src", "lone."));
    ASSERT_TRUE(listener.wait_for_stdout(">lone.</EVENT>", 60s));
    auto lone_delay = Clock::now() - lone;

    auto events = lines_with(listener.stdout_text(), "from=\"src\"");
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kMessages + 1));
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_NE(events[static_cast<std::size_t>(i)].find(">m" + std::to_string(i) + ".</EVENT>"), std::string::npos)
            << i << ": " << events[static_cast<std::size_t>(i)];
    }
    std::printf("[          ] %d spooled messages in %lld ms; a lone one after a quiet spell shown after %lld ms\n",
                kMessages,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lone - started).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lone_delay).count()));
    // Printed by the next turns, not by the periodic backstop drain.
    if (kTimePromisesChecked) {
        EXPECT_LT(lone_delay, 3s);
    }

    EXPECT_EQ(run({"stop", "sink"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
}

}  // namespace
}  // namespace qiv::testing

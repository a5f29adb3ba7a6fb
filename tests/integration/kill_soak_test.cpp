// A listener killed outright again and again while two senders keep sending, its
// agent flickers between busy and idle and pulses fall due: nothing a sender was
// told "delivered" or "queued" for, and no pulse, is lost; what a kill shows twice
// is counted.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "spool_helpers.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
constexpr int kSenders = 2;
constexpr int kPulses = 12;
constexpr auto kDrainTimeout = 60s;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QIV_SOAK_INSTRUMENTED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QIV_SOAK_INSTRUMENTED)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

/// The message bodies on a listener's stdout, one per event line.
std::vector<std::string> event_bodies(const std::string& out) {
    std::vector<std::string> bodies;
    for (const auto& line : lines_with(out, "</EVENT>")) {
        auto open_end = line.find('>');
        auto close = line.rfind("</EVENT>");
        if (open_end != std::string::npos && open_end < close) {
            bodies.push_back(line.substr(open_end + 1, close - open_end - 1));
        }
    }
    return bodies;
}

struct Sent {
    std::string body;
    std::optional<int> exit_code;
};

/// Sends "<tag>-<n>." with `qiv send` until told to stop, each exit code recorded.
class Sender {
public:
    Sender(QivCliTest& test, std::string tag)
        : tag_(std::move(tag)), thread_([this, &test](std::stop_token stop) {
              for (int n = 0; !stop.stop_requested(); ++n) {
                  std::string body = tag_ + "-" + std::to_string(n) + ".";
                  auto result = test.run_concurrently({"send", "soak", body, "--from", tag_, "-q"}, body);
                  sent_.push_back(Sent{std::move(body), result.exit_code});
              }
          }) {}
    /// Stops sending and returns what was sent.
    std::vector<Sent> finish() {
        thread_.request_stop();
        thread_.join();
        return std::move(sent_);
    }

private:
    std::string tag_;
    std::vector<Sent> sent_;
    std::jthread thread_;
};

using KillSoakTest = QivCliTest;

TEST_F(KillSoakTest, AListenerKilledAtRandomLosesNothingItsSendersWereToldArrived) {
    const auto seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    // From within its start-up to well into its wait loop, so that kills land in
    // every phase (under Wine, where each start costs more, a shorter spread).
    std::uniform_int_distribution<int> lifetime_ms(50, platform::is_windows() ? 700 : 1500);
    // Each sender sends far more than a pair's budget: the soak is about kills, not that.
    spit(qivery() / "settings.json", R"({"pair_budget": {"messages": 0}})");

    const auto started = Clock::now();
    std::vector<std::string> pulses;
    for (int k = 0; k < kPulses; ++k) {
        pulses.push_back("pulse-" + std::to_string(k) + ".");
        ASSERT_TRUE(schedule_pulse("soak", wall_clock_secs() + 1 + k, pulses.back()).has_value());
    }
    std::vector<ChildProcess*> listeners;
    std::vector<Sent> sent;
    {
        FlickeringIdleMarker flicker("soak");
        std::vector<std::unique_ptr<Sender>> senders;
        for (int s = 0; s < kSenders; ++s) senders.push_back(std::make_unique<Sender>(*this, "s" + std::to_string(s)));
        for (int kill = 0; kill < kKills; ++kill) {
            ChildProcess& listener = start_without_console({"poll", "soak", "listen", "--poll-interval-ms", "100"});
            listeners.push_back(&listener);
            std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
            listener.force_end();
            ASSERT_TRUE(listener.wait_exit(kEndTimeout).has_value());
        }
        for (auto& sender : senders) {
            for (auto& one : sender->finish()) sent.push_back(std::move(one));
        }
    }
    const auto killing_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

    // Whatever the kills left behind is printed by the listener that stays.
    std::vector<std::string> expected = pulses;
    int failed_sends = 0;
    for (const auto& one : sent) {
        if (one.exit_code == 0) {
            expected.push_back(one.body);
        } else {
            ++failed_sends;
        }
    }
    clear_idle_ready("soak");  // the flicker's: only the last listener's own counts from here
    ChildProcess& last = start_listener("soak");
    listeners.push_back(&last);
    auto printed = [&] {
        std::map<std::string, int> times;
        for (ChildProcess* listener : listeners) {
            for (const auto& body : event_bodies(listener->stdout_text())) ++times[body];
        }
        return times;
    };
    auto missing = [&] {
        auto times = printed();
        int count = 0;
        for (const auto& body : expected) count += times.contains(body) ? 0 : 1;
        return count;
    };
    // Done when everything is printed, or when nothing is left to print: every
    // pulse fired, nothing pending, the agent idle.
    auto settled = [&] {
        return count_pending_by_id("soak").value_or(-1) == 0 && load_pulse_file(pulse_file("soak")).entries.empty() &&
               fs::exists(perch_dir("soak") / ".idle-ready");
    };
    EXPECT_TRUE(wait_until([&] { return missing() == 0 || settled(); }, kDrainTimeout)) << missing() << " missing";
    EXPECT_EQ(run({"stop", "soak"}).exit_code, 0);
    EXPECT_EQ(last.wait_exit(kEndTimeout), 0) << last.stderr_text();

    auto times = printed();
    std::vector<std::string> lost;
    int twice = 0;
    for (const auto& body : expected) {
        if (!times.contains(body)) {
            lost.push_back(body);
        } else if (times[body] > 1) {
            ++twice;
        }
    }
    const auto messages = expected.size() - pulses.size();
    std::printf("[          ] seed %u: %d kills in %lld ms; %zu messages sent (%d sends failed), %d pulses; "
                "%zu lost, %d printed more than once\n",
                seed, kKills, static_cast<long long>(killing_ms), messages, failed_sends, kPulses, lost.size(), twice);
    // A sender counts a message taken only on the listener's acknowledgement byte,
    // so a killed listener's close (in order under Wine) loses nothing either.
    for (const auto& body : lost) ADD_FAILURE() << body << " was never printed";
    EXPECT_EQ(failed_sends, 0) << "a send that could reach neither the listener nor the spool";
    // A kill between printing a batch and marking it shows the whole batch again
    // (the start-up backlog can hold dozens). Under Wine or a sanitizer every
    // process runs several times slower, so a run carries far fewer messages per
    // kill, and one such batch alone can pass 2% of them: there the count is only
    // shown.
    if (!platform::is_windows() && !kInstrumented) {
        EXPECT_LE(twice * 50, static_cast<int>(expected.size())) << "more than 2% shown twice";
    }
}

}  // namespace
}  // namespace qiv::testing

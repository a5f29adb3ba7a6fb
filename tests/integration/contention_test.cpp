// Many processes against one home at once, a listener killed mid-stream, and a
// flood of hostile connections: nothing is lost, nothing doubled, nobody waits on
// a busy database, and the listener stays up and tidy. The pressing processes are
// contention_peer (tests/helpers), which the build puts beside this executable.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "reference_frames.h"
#include "store/registry.h"
#include "store/spool.h"
#include "wire/frame_codec.h"

namespace qiv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for a loaded machine; a passing run never waits for them.
constexpr auto kPeersTimeout = 180s;
constexpr auto kDeliveryTimeout = 60s;

long long ms_since(Clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/// "<tag>-<n>." as contention_peer numbers its messages and pulses.
std::string numbered(const std::string& tag, int n) { return tag + "-" + std::to_string(n) + "."; }

/// The bodies of the event lines on a listener's stdout, in printed order.
std::vector<std::string> event_bodies(const std::string& out) {
    std::vector<std::string> bodies;
    for (const auto& line : lines_with(out, "</EVENT>")) {
        auto open_end = line.find('>');
        auto close = line.rfind("</EVENT>");
        if (open_end != std::string::npos && open_end < close) bodies.push_back(line.substr(open_end + 1, close - open_end - 1));
    }
    return bodies;
}

std::size_t distinct(const std::vector<std::string>& bodies) {
    return std::set<std::string>(bodies.begin(), bodies.end()).size();
}

/// Every "<tag>-<n>." of `tags` × `count` appears exactly once in `bodies`, and each
/// tag's numbers in rising order.
void expect_each_once_in_order(const std::vector<std::string>& bodies, const std::vector<std::string>& tags, int count) {
    std::map<std::string, int> seen;
    for (const auto& body : bodies) ++seen[body];
    for (const auto& tag : tags) {
        for (int n = 0; n < count; ++n) {
            EXPECT_EQ(seen[numbered(tag, n)], 1) << numbered(tag, n);
        }
        int next = 0;
        for (const auto& body : bodies) {
            if (!body.starts_with(tag + "-")) continue;
            EXPECT_EQ(body, numbered(tag, next)) << "out of order for " << tag;
            if (body != numbered(tag, next)) break;
            ++next;
        }
    }
    EXPECT_EQ(bodies.size(), tags.size() * static_cast<std::size_t>(count)) << "something else or something twice";
}

std::vector<std::string> tags_of(const std::string& prefix, int processes) {
    std::vector<std::string> tags;
    for (int p = 0; p < processes; ++p) tags.push_back(prefix + std::to_string(p));
    return tags;
}

class ContentionTest : public QivCliTest {
protected:
    // Every peer sends hundreds of messages as one sender: these tests load the
    // listener and the spool, which a pair budget would hold back.
    void SetUp() override {
        QivCliTest::SetUp();
        spit(qivery() / "settings.json", R"({"pair_budget": {"messages": 0}})");
    }

    /// Starts one contention_peer per argument list, all at once.
    std::vector<ChildProcess*> start_peers(const std::vector<std::vector<std::string>>& arg_lists) {
        const fs::path peer = beside_test_executable(QIV_CONTENTION_PEER_NAME);
        std::vector<ChildProcess*> peers;
        for (const auto& args : arg_lists) peers.push_back(&start_program(peer, args));
        return peers;
    }

    /// Waits for every peer; each must end with 0 and say nothing on stderr.
    void expect_peers_succeed(const std::vector<ChildProcess*>& peers) {
        for (ChildProcess* peer : peers) {
            EXPECT_EQ(peer->wait_exit(kPeersTimeout), 0) << peer->stderr_text();
            EXPECT_EQ(peer->stderr_text(), "");
        }
    }

    /// A listener as start_listener starts it (lagging_listener, tests/helpers), that
    /// pauses `pause` before each event it prints; waits until it is idle.
    ChildProcess& start_lagging_listener(const std::string& id, std::chrono::milliseconds pause) {
        ChildProcess& child = start_program(beside_test_executable(QIV_LAGGING_LISTENER_NAME),
                                            {id, "100", std::to_string(pause.count())});
        fs::path marker = perch_dir(id) / ".idle-ready";
        bool idle = wait_until([&] { return fs::exists(marker) || !child.running(); }, kStartTimeout) &&
                    fs::exists(marker);
        EXPECT_TRUE(idle) << "listener " << id << " never became idle; stderr:\n" << child.stderr_text();
        return child;
    }

    void stop_listener(const std::string& id, ChildProcess& listener) {
        EXPECT_EQ(run({"stop", id}).exit_code, 0);
        EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
    }
};

TEST_F(ContentionTest, EightSendersToAFlickeringIdleMarkerAllPrintedOnceInTheirOrder) {
    constexpr int kSenders = 8;
    constexpr int kEach = 250;
    ChildProcess& listener = start_listener("hub");
    ASSERT_TRUE(listener.running()) << listener.stderr_text();

    const auto started = Clock::now();
    std::vector<std::vector<std::string>> args;
    for (const auto& tag : tags_of("s", kSenders)) args.push_back({"send", "hub", tag, std::to_string(kEach)});
    {
        FlickeringIdleMarker flicker("hub");
        expect_peers_succeed(start_peers(args));
    }
    const auto sent_ms = ms_since(started);
    // The marker is back: whatever waits in the spool is printed now.
    EXPECT_TRUE(wait_until([&] { return distinct(event_bodies(listener.stdout_text())) >= kSenders * kEach; },
                           kDeliveryTimeout))
        << event_bodies(listener.stdout_text()).size() << " printed";
    std::printf("[          ] %d messages from %d processes: sent in %lld ms, all printed after %lld ms\n",
                kSenders * kEach, kSenders, sent_ms, ms_since(started));

    stop_listener("hub", listener);
    expect_each_once_in_order(event_bodies(listener.stdout_text()), tags_of("s", kSenders), kEach);
}

TEST_F(ContentionTest, SixteenProcessesShareTheRegistryAndOneSpoolWithoutBusyFailures) {
    constexpr int kProcesses = 16;
    constexpr int kRounds = 50;  // four operations each: 200 per process
    const auto started = Clock::now();
    std::vector<std::vector<std::string>> args;
    for (const auto& tag : tags_of("r", kProcesses)) args.push_back({"registry", tag, "sink", std::to_string(kRounds)});
    // The peers report any failed operation ("database is locked" among them) on
    // stderr and end with 1.
    expect_peers_succeed(start_peers(args));
    std::printf("[          ] %d processes x %d operations in %lld ms\n", kProcesses, 4 * kRounds, ms_since(started));

    auto rows = peek_undelivered_by_id("sink");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::string> bodies;
    for (const auto& row : *rows) {
        std::string body = row.body;
        if (body.ends_with('\n')) body.pop_back();
        bodies.push_back(body);
    }
    expect_each_once_in_order(bodies, tags_of("r", kProcesses), kRounds);
    for (const auto& tag : tags_of("r", kProcesses)) {
        EXPECT_EQ(lookup_address(tag, qivery()), std::nullopt) << tag << " is still registered";
    }
}

TEST_F(ContentionTest, EightSchedulersIntoARunningListenerFireEveryPulseOnce) {
    constexpr int kSchedulers = 8;
    constexpr int kEach = 50;
    ChildProcess& listener = start_listener("bell");
    ASSERT_TRUE(listener.running()) << listener.stderr_text();

    const auto started = Clock::now();
    std::vector<std::vector<std::string>> args;
    for (const auto& tag : tags_of("p", kSchedulers)) args.push_back({"pulses", "bell", tag, std::to_string(kEach), "3"});
    expect_peers_succeed(start_peers(args));
    const auto scheduled_ms = ms_since(started);
    EXPECT_TRUE(wait_until([&] { return distinct(event_bodies(listener.stdout_text())) >= kSchedulers * kEach; },
                           kDeliveryTimeout))
        << event_bodies(listener.stdout_text()).size() << " fired";
    std::printf("[          ] %d pulses from %d processes: scheduled in %lld ms, all fired after %lld ms\n",
                kSchedulers * kEach, kSchedulers, scheduled_ms, ms_since(started));

    stop_listener("bell", listener);
    const auto bodies = event_bodies(listener.stdout_text());
    EXPECT_EQ(lines_with(listener.stdout_text(), "<EVENT type=\"alarm\"").size(), bodies.size());
    // Pulses due in the same second may fire in any order; each fires once.
    std::map<std::string, int> times;
    for (const auto& body : bodies) ++times[body];
    for (const auto& tag : tags_of("p", kSchedulers)) {
        for (int n = 0; n < kEach; ++n) EXPECT_EQ(times[numbered(tag, n)], 1) << numbered(tag, n);
    }
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kSchedulers * kEach));
    EXPECT_EQ(slurp(pulse_file("bell")), "[]");
}

TEST_F(ContentionTest, ListenerKilledWhileMessagesArriveLeavesEverySpooledOneToItsSuccessor) {
    constexpr int kSenders = 2;
    constexpr int kEach = 200;
    const auto tags = tags_of("k", kSenders);
    ChildProcess& first = start_listener("hub");
    ASSERT_TRUE(first.running()) << first.stderr_text();

    std::vector<std::vector<std::string>> args;
    for (const auto& tag : tags) args.push_back({"send", "hub", tag, std::to_string(kEach)});
    std::vector<ChildProcess*> senders;
    {
        FlickeringIdleMarker flicker("hub");
        senders = start_peers(args);
        // Killed midway, with some messages printed and others waiting in the spool.
        EXPECT_TRUE(wait_until([&] { return event_bodies(first.stdout_text()).size() >= 60; }, kDeliveryTimeout))
            << first.stderr_text();
        first.force_end();
        EXPECT_TRUE(first.wait_exit(kEndTimeout).has_value());
    }
    // The senders go on into the spool; each of their sends must have worked.
    expect_peers_succeed(senders);

    auto spooled_rows = peek_undelivered_by_id("hub");
    ASSERT_TRUE(spooled_rows.has_value()) << spooled_rows.error().message;
    std::vector<std::string> spooled;
    for (const auto& row : *spooled_rows) spooled.push_back(row.body.ends_with('\n') ? row.body.substr(0, row.body.size() - 1) : row.body);

    // The killed listener's markers stay behind; the successor must not be taken
    // for idle before it is.
    clear_idle_ready("hub");
    ChildProcess& second = start_listener("hub");
    ASSERT_TRUE(second.running()) << second.stderr_text();
    EXPECT_TRUE(wait_until([&] { return event_bodies(second.stdout_text()).size() >= spooled.size(); }, kDeliveryTimeout))
        << event_bodies(second.stdout_text()).size() << " of " << spooled.size() << " printed";
    stop_listener("hub", second);

    const auto before = event_bodies(first.stdout_text());
    const auto after = event_bodies(second.stdout_text());
    EXPECT_EQ(after, spooled) << "every spooled message printed after the restart, once, in spool order";
    // A frame the killed listener had printed or spooled but not yet acknowledged
    // comes back through its sender, which spools it again; a batch printed but
    // not yet marked when the kill came is still pending: printed by both, or
    // twice by the successor. That is the lesser harm, counted, not asserted; a
    // message never goes round more than once, and none is lost.
    std::map<std::string, int> first_times;
    std::map<std::string, int> second_times;
    for (const auto& body : before) ++first_times[body];
    for (const auto& body : after) ++second_times[body];
    int lost = 0;
    int twice = 0;
    for (const auto& tag : tags) {
        for (int n = 0; n < kEach; ++n) {
            const auto body = numbered(tag, n);
            EXPECT_LE(first_times[body], 1) << body << " printed twice before the kill";
            const int count = first_times[body] + second_times[body];
            EXPECT_LE(count, 2) << body << " printed " << count << " times";
            if (count == 0) ++lost;
            if (count == 2) ++twice;
        }
    }
    std::printf("[          ] %zu printed before the kill, %zu spooled and printed after it, %d printed by both "
                "or twice (unacknowledged or unmarked at the kill), %d acknowledged but neither\n",
                before.size(), after.size(), twice, lost);
    // Under Wine a killed process's connections close in order, which its senders
    // take for "taken": a frame read but not yet printed or spooled is lost there,
    // so the count is only shown.
    if (!platform::is_windows()) {
        EXPECT_EQ(lost, 0) << "messages whose senders were told they arrived, printed by neither listener";
    }
}

// Senders that write their frame and close at once, as the wire allows, in bursts
// far past the open-connection bound, against a listener slowed on purpose: what
// has arrived waits in the system's backlog and is read, never thrown away, and
// every message is printed once, each burst in its order.
// Windows names no process for a client socket once it is closed (Wine drops its
// row), so there a sender that writes and closes at once cannot be told from
// another user's and is refused: the senders there wait for the listener's close.
#ifdef _WIN32
constexpr bool kClosedPeersVanish = true;
#else
constexpr bool kClosedPeersVanish = false;
#endif

// What a flood of bad connections may cost a message and a pulse. Natively a peer
// is identified in microseconds, so the promises of an ordinary day hold: the
// listener answers a sender within the sender's 5 s (it says "delivered", not
// "queued"), and a pulse fires within 5 s of its second. Under Wine each peer is
// identified by a walk of the TCP table, about a second per read with a thousand
// rows, and a turn with fresh peers reads it more than once: there the promise is
// that the flood holds neither up for good (both come, once, and the listener
// stays), and the figures are shown.
#ifdef _WIN32
constexpr bool kFloodKeepsTheDayPromises = false;
#else
constexpr bool kFloodKeepsTheDayPromises = true;
#endif
constexpr auto kFloodDeliveryTimeout = 90s;

TEST_F(ContentionTest, BurstsOfWriteAndCloseSendersPastTheBoundAreAllPrintedOnce) {
    constexpr int kBursts = 5;
    constexpr int kPerBurst = 400;
    // The listener pauses 1 ms before each event it prints, so that senders outrun it.
    ChildProcess& listener = start_lagging_listener("dam", 1ms);
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    auto text = lookup_address("dam", qivery());
    ASSERT_TRUE(text.has_value());
    auto address = parse_address(*text);
    ASSERT_TRUE(address.has_value()) << *text;

    const auto started = Clock::now();
    int failed = 0;
    const auto tags = tags_of("b", kBursts);
    for (const auto& tag : tags) {
        std::vector<platform::Socket> burst;
        for (int n = 0; n < kPerBurst; ++n) {
            auto socket = platform::connect_with_timeout(*address, 10000);
            if (!socket || !platform::send_all(*socket, encode_frame("", numbered(tag, n)))) {
                ++failed;
            } else if (kClosedPeersVanish) {
                burst.push_back(std::move(*socket));
            }
        }
        // Still the whole burst at once, past the bound; each closes once its frame
        // is taken, so that the listener can still find who sent it.
        for (auto& socket : burst) {
            if (await_acknowledgement(socket, 30s) != Acknowledgement::taken) ++failed;
        }
    }
    const auto sent_ms = ms_since(started);
    EXPECT_EQ(failed, 0) << "connections or writes that failed";
    EXPECT_TRUE(wait_until([&] { return distinct(event_bodies(listener.stdout_text())) >= kBursts * kPerBurst; },
                           kDeliveryTimeout))
        << event_bodies(listener.stdout_text()).size() << " printed";
    std::printf("[          ] %d write-and-close senders in bursts of %d: sent in %lld ms, all printed after %lld ms\n",
                kBursts * kPerBurst, kPerBurst, sent_ms, ms_since(started));
    stop_listener("dam", listener);
    expect_each_once_in_order(event_bodies(listener.stdout_text()), tags, kPerBurst);
}

/// Descriptors open in a native process; nothing when they cannot be counted.
std::optional<std::size_t> open_descriptors(int pid) {
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    std::size_t count = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        ++count;
    }
    return count;
}

TEST_F(ContentionTest, FloodOfBadConnectionsHoldsUpNeitherMessagesNorPulsesAndLeaksNothing) {
    constexpr int kConnections = 500;
    ChildProcess& listener = start_listener("dam");
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    auto text = lookup_address("dam", qivery());
    ASSERT_TRUE(text.has_value());
    auto address = parse_address(*text);
    ASSERT_TRUE(address.has_value()) << *text;
    // Windows pids mean nothing to /proc under Wine.
    const bool countable = !platform::is_windows() && open_descriptors(listener.pid()).has_value();
    const auto idle_descriptors = countable ? *open_descriptors(listener.pid()) : 0;

    const std::string half_frame = std::string("\x00\x00\x03\xe8", 4) + std::string(500, 'h');  // 1000 announced
    const std::string too_large = std::string("\x01\x00\x00\x01", 4) + "xx";                     // 16 MiB + 1
    const auto flood_started = Clock::now();
    std::vector<platform::Socket> flood;
    int refused = 0;
    for (int i = 0; i < kConnections; ++i) {
        auto socket = platform::connect_with_timeout(*address, 10000);
        if (!socket) {
            ++refused;
            continue;
        }
        if (i % 3 == 1) (void)platform::send_all(*socket, half_frame);
        if (i % 3 == 2) (void)platform::send_all(*socket, too_large);
        flood.push_back(std::move(*socket));
    }
    const auto flood_ms = ms_since(flood_started);
    EXPECT_EQ(refused, 0) << "connections the listener never took";

    const std::int64_t due = wall_clock_secs() + 2;
    ASSERT_TRUE(schedule_pulse("dam", due, "due.").has_value());
    const auto sent = Clock::now();
    // Started, not run: the pulse may fire while the sender still waits.
    ChildProcess& sender = start({"send", "dam", "good.", "--from", "bob"});
    // Both watched at once: the moment each line is first seen.
    std::optional<long long> message_ms;
    std::optional<long long> pulse_late_ms;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string out = listener.stdout_text();
            if (!message_ms && out.find(">good.</EVENT>") != std::string::npos) message_ms = ms_since(sent);
            if (!pulse_late_ms && out.find(">due.</EVENT>") != std::string::npos) {
                // From the start of the pulse's second.
                pulse_late_ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count()) -
                                due * 1000;
            }
            return message_ms && pulse_late_ms;
        },
        kFloodDeliveryTimeout))
        << listener.stdout_text() << listener.stderr_text();
    EXPECT_TRUE(listener.running()) << listener.stderr_text();
    EXPECT_EQ(sender.wait_exit(kFloodDeliveryTimeout), 0) << sender.stderr_text();
    const std::string said = sender.stdout_text();

    flood.clear();  // the peers go away; so must everything the listener held for them
    std::optional<std::size_t> last_count;
    const bool tidy = countable && wait_until([&] {
        last_count = open_descriptors(listener.pid());
        return last_count && *last_count <= idle_descriptors;
    }, 45s);
    std::printf("[          ] %d connections opened in %lld ms; then a message shown after %lld ms (includes starting "
                "qiv send, which said \"%s\"), a pulse fired %lld ms after its second\n",
                kConnections, flood_ms, message_ms.value_or(-1), said.substr(0, said.find('\n')).c_str(),
                pulse_late_ms.value_or(-1));
    if (kFloodKeepsTheDayPromises) {
        EXPECT_TRUE(said.starts_with("delivered to dam")) << said;
        EXPECT_LT(pulse_late_ms.value_or(0), 5000);
    }
    if (countable) {
        EXPECT_TRUE(tidy) << "descriptors: " << idle_descriptors << " when idle, " << last_count.value_or(0) << " now";
    } else {
        std::printf("[          ] descriptor count not checked: the listener's descriptors cannot be counted here "
                    "(no /proc for a Windows process under Wine)\n");
    }
    auto bodies = event_bodies(listener.stdout_text());
    std::ranges::sort(bodies);
    EXPECT_EQ(bodies, (std::vector<std::string>{"due.", "good."})) << "the flood printed nothing";
    EXPECT_TRUE(listener.running()) << listener.stderr_text();
    stop_listener("dam", listener);
}

}  // namespace
}  // namespace qiv::testing

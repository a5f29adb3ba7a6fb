// The listener's wait-loop steps, each run against a ListenerState in a temporary
// home. Steps that end the process are exercised by running the real binary.
#include "listener/wait_loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener/backlog.h"
#include "listener/deadlines.h"
#include "listener/delivery.h"
#include "listener/event_parse.h"
#include "listener/event_writer.h"
#include "listener/registration.h"
#include "listener/spool_watch.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "pulses/pulses.h"
#include "spool_helpers.h"
#include "store/spool.h"
#include "test_support.h"
#include "wire/endpoint.h"
#include "wire/frame_codec.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class PollLoopTest : public testing::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        state.options.id = "loop-perch";
        state.qivery_dir = ensure_qivery_dir();
        state.perch_dir = perch_path(state.options.id);
        state.spool_dir = state.perch_dir;
        state.ready_file = ready_in(state.perch_dir);
        state.pulse_file = pulse_file_path(state.options.id);
        std::filesystem::create_directories(state.perch_dir);  // start-up has claimed the perch
    }

    void TearDown() override {
        state.spool_session.close();  // an open spool would keep the home from going on Windows
        TempHomeTest::TearDown();
    }

    std::string id() const { return state.options.id; }

    std::int64_t pending() const { return count_pending_by_id(id()).value_or(-1); }

    ListenerState state;
};

std::string msg_line(std::string_view from, std::string_view body) {
    return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(body) + "</EVENT>\n";
}

/// A frame as the endpoint hands it out, without a connection behind it.
ReceivedFrame frame(std::string text) { return ReceivedFrame{std::move(text), platform::Socket{}}; }

/// The listener receives `texts` in one wait.
StepOutcome receive(ListenerState& state, std::vector<std::string> texts) {
    std::vector<ReceivedFrame> frames;
    for (auto& text : texts) frames.push_back(frame(std::move(text)));
    return handle_received_messages(state, frames);
}

TEST_F(PollLoopTest, ReloadsThePulseCacheOnlyWhenTheFileChanged) {
    EXPECT_FALSE(reload_pulses_if_changed(state)) << "no file and no stamp yet";

    ASSERT_TRUE(schedule_pulse(id(), 100, "first"));
    EXPECT_TRUE(reload_pulses_if_changed(state));
    EXPECT_EQ(state.pulse_cache, (std::vector<PulseEntry>{{100, "first"}}));
    EXPECT_EQ(state.last_pulse_stamp, platform::file_stamp(state.pulse_file));

    state.pulse_cache = {{1, "kept while unchanged"}};
    EXPECT_FALSE(reload_pulses_if_changed(state));
    EXPECT_EQ(state.pulse_cache, (std::vector<PulseEntry>{{1, "kept while unchanged"}}));

    // A second schedule within the same clock tick still changes the stamp, and
    // the cache is replaced whole.
    ASSERT_TRUE(schedule_pulse(id(), 200, "second"));
    EXPECT_TRUE(reload_pulses_if_changed(state));
    EXPECT_EQ(state.pulse_cache, (std::vector<PulseEntry>{{100, "first"}, {200, "second"}}));
}

TEST_F(PollLoopTest, FireDueTakesItsOwnRewriteAsTheLastStamp) {
    const auto now = wall_clock_secs();
    ASSERT_TRUE(schedule_pulse(id(), now - 1, "due"));
    ASSERT_TRUE(schedule_pulse(id(), now + 3600, "later"));
    ASSERT_TRUE(reload_pulses_if_changed(state));

    fire_due(state);

    EXPECT_EQ(state.pulse_cache, (std::vector<PulseEntry>{{now + 3600, "later"}}));
    EXPECT_EQ(load_pulse_file(state.pulse_file).entries, state.pulse_cache);
    EXPECT_EQ(state.last_pulse_stamp, platform::file_stamp(state.pulse_file));
    EXPECT_FALSE(reload_pulses_if_changed(state)) << "own rewrite taken for an outside change";

    auto rows = peek_undelivered_by_id(id());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, id());
    EXPECT_TRUE((*rows)[0].body.starts_with("TIMED PULSE (target=")) << (*rows)[0].body;
    EXPECT_TRUE((*rows)[0].body.ends_with("): due")) << (*rows)[0].body;
}

TEST_F(PollLoopTest, StartupScanFiresOverduePulsesAndPrimesTheCache) {
    const auto now = wall_clock_secs();
    ASSERT_TRUE(schedule_pulse(id(), now - 5, "overdue"));
    ASSERT_TRUE(schedule_pulse(id(), now + 3600, "later"));

    scan_pulses_at_startup(state);

    EXPECT_EQ(state.pulse_cache, (std::vector<PulseEntry>{{now + 3600, "later"}}));
    EXPECT_EQ(load_pulse_file(state.pulse_file).entries, state.pulse_cache);
    EXPECT_EQ(state.last_pulse_stamp, platform::file_stamp(state.pulse_file));
    EXPECT_EQ(pending(), 1);
}

TEST_F(PollLoopTest, StartupScanWithNothingDueLeavesTheFileAlone) {
    ASSERT_TRUE(schedule_pulse(id(), wall_clock_secs() + 3600, "later"));
    const auto before = testing::slurp(state.pulse_file);

    scan_pulses_at_startup(state);

    EXPECT_EQ(testing::slurp(state.pulse_file), before) << "\"purpose\" members survive";
    EXPECT_EQ(state.last_pulse_stamp, platform::file_stamp(state.pulse_file));
    EXPECT_EQ(state.pulse_cache.size(), 1u);
}

TEST(PollWaitDeadline, EndsAtThePollIntervalOrWhenTheNextPulseSecondBegins) {
    using std::chrono::system_clock;
    const steady_clock::time_point now{1000s};
    const system_clock::time_point wall{50s + 300ms};
    struct Case {
        const char* name;
        std::chrono::milliseconds poll;
        std::optional<std::int64_t> next_epoch;
        system_clock::time_point wall_now;
        steady_clock::time_point want;
    };
    const Case cases[] = {
        {"no pulse", 500ms, std::nullopt, wall, now + 500ms},
        {"pulse beyond the interval", 500ms, 53, wall, now + 500ms},
        {"pulse second begins within the interval", 1000ms, 51, wall, now + 700ms},
        {"pulse sooner than a long interval", 5000ms, 52, wall, now + 1700ms},
        {"rounded up, never early", 5000ms, 51, system_clock::time_point{50s + 299999us}, now + 701ms},
        {"second turned since the lookup", 5000ms, 50, wall, now},
        {"epoch already passed", 5000ms, 40, wall, now},
        {"far future epoch", 500ms, std::numeric_limits<std::int64_t>::max(), wall, now + 500ms},
        {"interval too long for the clock", std::chrono::milliseconds::max(), std::nullopt, wall,
         steady_clock::time_point::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wait_deadline(now, c.poll, c.next_epoch, c.wall_now), c.want);
    }
}

// The wait that begins just after a pulse's second has turned (the last one ended
// a hair early, or the pulse was scheduled in the past) must not run a whole
// interval before the pulse fires.
TEST_F(PollLoopTest, APulseAlreadyDueEndsTheWaitAtOnce) {
    state.options.poll_interval_ms = 5000;
    auto bound = bind_listener(id(), state.poll_interval());
    ASSERT_TRUE(bound) << bound.error();
    state.listener.emplace(std::move(*bound));
    for (std::int64_t epoch : {wall_clock_secs() - 1, wall_clock_secs()}) {
        SCOPED_TRACE(epoch);
        state.pulse_cache = {{epoch, "due"}, {wall_clock_secs() + 3600, "later"}};
        const auto before = steady_clock::now();
        EXPECT_FALSE(wait_for_message(state));
        EXPECT_LT(steady_clock::now() - before, 1s);
    }
    close_listener(*state.listener);
}

TEST_F(PollLoopTest, BusyAgentSpoolsMessagesUntilTheMarkerReturns) {
    clear_idle_ready(id());
    CaptureStdout();
    const auto before = steady_clock::now();
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:alice\nfirst\n"}));
    const auto after = steady_clock::now();
    ASSERT_TRUE(state.spool_deadline);
    EXPECT_GE(*state.spool_deadline, before + kSpoolTimeout);
    EXPECT_LE(*state.spool_deadline, after + kSpoolTimeout);

    const auto armed = *state.spool_deadline;
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:bob\nsecond\n"}));
    EXPECT_EQ(state.spool_deadline, armed) << "a second message must not move the deadline";
    EXPECT_EQ(pending(), 2);

    EXPECT_FALSE(deliver_if_idle(state)) << "marker still absent";
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(pending(), 2);

    set_idle_ready(id());
    CaptureStdout();
    EXPECT_FALSE(deliver_if_idle(state));
    EXPECT_EQ(GetCapturedStdout(), msg_line("alice", "first") + msg_line("bob", "second"));
    EXPECT_FALSE(state.spool_deadline);
    EXPECT_TRUE(is_idle_ready(id())) << "marker set again after the batch";
    EXPECT_EQ(pending(), 0);
}

// A busy agent's message whose sender was already told it arrived: a spool that
// refuses it must not swallow it, whether it came alone or was left over after
// an exit-after-batch.
TEST_F(PollLoopTest, MessageTheSpoolRefusesIsPrintedAtOnceWithAWarning) {
    clear_idle_ready(id());
    // A directory where the database file belongs: every open fails.
    std::filesystem::create_directories(state.spool_dir / "spool.db");

    CaptureStderr();
    CaptureStdout();
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:alice\nbusy one\n"}));
    auto left_over = frame("__REPLY_TO__:bob\nleft over\n");
    EXPECT_TRUE(keep_received(state, left_over, true));
    EXPECT_EQ(GetCapturedStdout(), msg_line("alice", "busy one") + msg_line("bob", "left over"));
    auto err = GetCapturedStderr();
    EXPECT_NE(err.find("SPOOL-FAILED:loop-perch ("), std::string::npos) << err;
    EXPECT_NE(err.find("; printing the message at once)"), std::string::npos) << err;
    EXPECT_FALSE(is_idle_ready(id())) << "the agent stays busy";

    // Nowhere to put it and not allowed to print: said plainly, not hidden.
    CaptureStderr();
    auto nowhere = frame("__REPLY_TO__:carol\nnowhere\n");
    EXPECT_FALSE(keep_received(state, nowhere, false));
    EXPECT_NE(GetCapturedStderr().find("LOST:loop-perch (a message from carol could be neither spooled nor printed"),
              std::string::npos);
}

TEST_F(PollLoopTest, IdleAgentGetsQueuedMessagesBeforeTheReceivedOne) {
    ASSERT_TRUE(enqueue_message_by_id(id(), "bob", "queued one"));
    ASSERT_TRUE(enqueue_message_by_id(id(), "", "queued two"));
    set_idle_ready(id());

    CaptureStdout();
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:carol\nlive <one>\n"}));
    EXPECT_EQ(GetCapturedStdout(),
              msg_line("bob", "queued one") + msg_line("", "queued two") + msg_line("carol", "live &lt;one&gt;"));
    EXPECT_TRUE(is_idle_ready(id()));
    EXPECT_FALSE(state.spool_deadline);
    EXPECT_EQ(pending(), 0);
}

// Rows that another process put in the spool while the agent is busy (a
// forwarded perch note, a sender whose wait ran out) are released at the spool
// timeout like the messages the listener spooled itself.
TEST_F(PollLoopTest, RowsOthersSpooledForABusyAgentArmTheSpoolDeadline) {
    clear_idle_ready(id());
    EXPECT_FALSE(deliver_if_idle(state));
    EXPECT_FALSE(state.spool_deadline) << "nothing pending";
    ASSERT_TRUE(enqueue_message_by_id(id(), "lead", render_file_drop("commune", "/w/.claude/lead-commune.md", "lead")));
    const auto before = steady_clock::now();
    CaptureStdout();
    EXPECT_FALSE(deliver_if_idle(state));
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(state.spool_deadline);
    EXPECT_GE(*state.spool_deadline, before + kSpoolTimeout);
    EXPECT_EQ(pending(), 1);
}

TEST_F(PollLoopTest, IdleDeliveryOfAnEmptySpoolClearsTheDeadline) {
    set_idle_ready(id());
    state.spool_deadline = steady_clock::now() + 1h;
    CaptureStdout();
    EXPECT_FALSE(deliver_if_idle(state));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(state.spool_deadline);
}

/// A sink that looks at the spool each time it is handed messages, and takes at
/// most `limit` of them in all (fewer than it is handed: its reader has gone).
class WatchingSink final : public EventSink {
public:
    WatchingSink(std::string id, std::size_t limit) : id_(std::move(id)), limit_(limit) {}
    std::size_t hand_over(std::span<const EventMessage> messages) override {
        pending_seen.push_back(count_pending_by_id(id_).value_or(-1));
        std::size_t taken = std::min(limit_, messages.size());
        for (std::size_t i = 0; i < taken; ++i) bodies.emplace_back(messages[i].body);
        limit_ -= taken;
        return taken;
    }
    std::vector<std::int64_t> pending_seen;
    std::vector<std::string> bodies;

private:
    std::string id_;
    std::size_t limit_;
};

WatchingSink& watch(ListenerState& state, std::size_t limit = SIZE_MAX) {
    auto sink = std::make_unique<WatchingSink>(state.options.id, limit);
    auto& watching = *sink;
    state.event_sink = std::move(sink);
    return watching;
}

std::vector<std::string> undelivered_bodies(const std::string& id) {
    std::vector<std::string> bodies;
    for (const auto& row : peek_undelivered_by_id(id).value_or(std::vector<SpoolRow>{})) bodies.push_back(row.body);
    return bodies;
}

// Every way a message reaches the agent hands it over first and marks it after:
// while the agent is being handed the batch its rows are still pending (a kill
// then shows them again instead of losing them); once it has them, they are marked.
TEST_F(PollLoopTest, EveryDeliveryMarksRowsOnlyOnceTheAgentHasThem) {
    struct Case {
        const char* name;
        bool idle;
        std::function<StepOutcome(ListenerState&)> deliver;
        std::vector<std::string> handed;
    };
    const std::vector<Case> cases = {
        {"idle drain", true, [](ListenerState& s) { return deliver_if_idle(s); }, {"a", "b"}},
        {"frame while idle", true, [](ListenerState& s) { return receive(s, {"__REPLY_TO__:carol\nlive\n"}); },
         {"a", "b", "live"}},
        {"busy-timeout release", false,
         [](ListenerState& s) {
             s.spool_deadline = steady_clock::now() - 1ms;
             return check_spool_deadline(s);
         },
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto body : {"a", "b"}) ASSERT_TRUE(enqueue_message_by_id(id(), "bob", body));
        c.idle ? set_idle_ready(id()) : clear_idle_ready(id());
        auto& sink = watch(state);
        CaptureStderr();
        EXPECT_FALSE(c.deliver(state));
        static_cast<void>(GetCapturedStderr());
        EXPECT_EQ(sink.pending_seen, (std::vector<std::int64_t>{2})) << "marked before the agent had them";
        EXPECT_EQ(sink.bodies, c.handed);
        EXPECT_EQ(pending(), 0);
        EXPECT_TRUE(is_idle_ready(id()));
    }
}

// The agent stops taking messages partway through a batch: what it did not get
// stays for the next listener (the rows pending in their order, the frame spooled
// after them), and this listener leaves.
TEST_F(PollLoopTest, WhatTheAgentDidNotTakeStaysForTheNextListener) {
    for (auto body : {"a", "b", "c"}) ASSERT_TRUE(enqueue_message_by_id(id(), "bob", body));
    set_idle_ready(id());
    auto& sink = watch(state, 1);
    CaptureStderr();
    auto end = receive(state, {"__REPLY_TO__:dan\nlive\n"});
    auto err = GetCapturedStderr();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_code, 0);
    EXPECT_NE(err.find("STDOUT-CLOSED:loop-perch (nobody reads the listener's output; 3 messages kept in the spool "
                       "for the next listener)"),
              std::string::npos)
        << err;
    EXPECT_EQ(sink.bodies, (std::vector<std::string>{"a"}));
    EXPECT_EQ(undelivered_bodies(id()), (std::vector<std::string>{"b", "c", "live"}));
}

// What the listener received is kept as it came: a sender that the command line
// would refuse waits for a busy agent like any other, without a warning, and is
// printed as it came once the agent is idle.
TEST_F(PollLoopTest, AReceivedSenderIsSpooledAsItCame) {
    clear_idle_ready(id());
    CaptureStderr();
    CaptureStdout();
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:bob\r\nheld\n"}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(pending(), 1);
    set_idle_ready(id());
    CaptureStdout();
    EXPECT_FALSE(deliver_if_idle(state));
    EXPECT_EQ(GetCapturedStdout(), msg_line("bob\r", "held"));
}

// A sender that gave up waiting for the acknowledgement has spooled its message
// itself: the frame the listener read meanwhile is neither printed nor spooled.
TEST_F(PollLoopTest, AFrameWhoseSenderGaveUpIsLeftToItsSender) {
    if (platform::is_windows()) GTEST_SKIP() << "Wine closes in order whatever SO_LINGER asks for: no reset to see";
    auto bound = bind_listener(id(), 200ms);
    ASSERT_TRUE(bound) << bound.error();
    state.listener.emplace(std::move(*bound));
    auto address = platform::local_address(state.listener->socket());
    ASSERT_TRUE(address);
    for (bool idle : {true, false}) {
        SCOPED_TRACE(idle ? "idle" : "busy");
        idle ? set_idle_ready(id()) : clear_idle_ready(id());
        auto sender = platform::connect_with_timeout(*address, 2000);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(write_message(*sender, "bob", "gave up"));
        ASSERT_TRUE(platform::shutdown_send(*sender));
        std::vector<ReceivedFrame> frames;
        for (auto start = steady_clock::now(); frames.empty() && steady_clock::now() - start < 5s;) {
            frames = accept_messages(*state.listener, steady_clock::now() + 1s);
        }
        ASSERT_EQ(frames.size(), 1u);
        platform::close_with_reset(*sender);
        std::this_thread::sleep_for(50ms);
        CaptureStdout();
        EXPECT_FALSE(handle_received_messages(state, frames));
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(pending(), 0);
    }
    close_listener(*state.listener);
}

TEST_F(PollLoopTest, SpoolDeadlineIsKeptOnlyWhileBusyWithMessagesPending) {
    struct Case {
        const char* name;
        bool idle;
        bool message_pending;
        bool expect_kept;
    };
    const Case cases[] = {
        {"agent idle again", true, true, false},
        {"nothing pending", false, false, false},
        {"busy, pending, not yet due", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        static_cast<void>(drain_messages_by_id(id()));
        c.idle ? set_idle_ready(id()) : clear_idle_ready(id());
        if (c.message_pending) {
            ASSERT_TRUE(enqueue_message_by_id(id(), "alice", "waiting"));
        }
        state.spool_deadline = steady_clock::now() + 1h;
        CaptureStderr();
        CaptureStdout();
        EXPECT_FALSE(check_spool_deadline(state));
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(state.spool_deadline.has_value(), c.expect_kept);
    }
}

TEST_F(PollLoopTest, SpoolTimeoutDeliversWhileTheAgentStaysBusy) {
    clear_idle_ready(id());
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:alice\nfirst\n"}));
    EXPECT_FALSE(receive(state, {"__REPLY_TO__:bob\nsecond\n"}));
    state.spool_deadline = steady_clock::now() - 1ms;

    CaptureStderr();
    CaptureStdout();
    EXPECT_FALSE(check_deadlines(state));
    EXPECT_EQ(GetCapturedStdout(), msg_line("alice", "first") + msg_line("bob", "second"));
    EXPECT_EQ(GetCapturedStderr(), "\x1b[36m\u2713 TIMEOUT:loop-perch (5m spool timeout, delivering)\x1b[0m\n");
    EXPECT_FALSE(state.spool_deadline);
    EXPECT_TRUE(is_idle_ready(id()));
    EXPECT_EQ(pending(), 0);
}

// An idle turn trusts a quiet spool's unchanged stamps and skips its drain; a
// wall clock that jumped since (a write could then land on the stamp already
// seen) or a long quiet spell makes it drain regardless.
TEST_F(PollLoopTest, QuietSpoolIsTrustedOnlyWhileTheWallClockHoldsStill) {
    set_idle_ready(id());
    ASSERT_TRUE(enqueue_message_by_id(id(), "bob", "hidden"));
    struct Case {
        const char* name;
        std::chrono::nanoseconds clock_moved;
        std::chrono::seconds since_drain;
        bool drains;
    };
    const Case cases[] = {
        {"nothing moved", 0ns, 0s, false},
        {"slewed a little", 200ms, 0s, false},
        {"set back an hour", -1h, 0s, true},
        {"set ahead", 5s, 0s, true},
        {"quiet for long", 0ns, kQuietSpoolRecheck, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pretend the last drain found the spool empty with the stamps it has now.
        state.quiet_spool = spool_stamps(state.watched());
        state.quiet_spool_checked = steady_clock::now() - c.since_drain;
        state.quiet_spool_clock_offset =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() -
                                                                 steady_clock::now().time_since_epoch()) -
            c.clock_moved;
        CaptureStdout();
        EXPECT_FALSE(deliver_if_idle(state));
        auto printed = GetCapturedStdout();
        EXPECT_EQ(printed == msg_line("bob", "hidden"), c.drains) << printed;
        if (c.drains) {
            ASSERT_TRUE(enqueue_message_by_id(id(), "bob", "hidden"));
        }
    }
}

TEST(PollDrainLine, ListsDistinctNamedSendersInByteOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> senders;
        std::string want;
    };
    const Case cases[] = {
        {"repeats and an empty sender", {"b", "", "a", "b"}, "DRAIN:4 queued messages (senders: a, b)"},
        {"only empty senders", {"", ""}, "DRAIN:2 queued messages (senders: anonymous)"},
        {"upper case sorts first", {"b", "B", "a"}, "DRAIN:3 queued messages (senders: B, a, b)"},
        {"non-ASCII sorts after ASCII", {"\u00e9", "z"}, "DRAIN:2 queued messages (senders: z, \u00e9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimedMessage> messages;
        for (const auto& sender : c.senders) {
            messages.push_back({sender, "body", 0});
        }
        EXPECT_EQ(drain_line(messages), c.want);
    }
}

}  // namespace
}  // namespace qiv

// The poll listener run as `qiv poll <id> listen`: the traces its start-up leaves,
// delivery over TCP and through the spool, pulses, and every way it ends.
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "spool_helpers.h"
#include "store/registry.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using ListenerTest = QivCliTest;

constexpr std::string_view kOk = "\u2713";
constexpr std::string_view kStop = "\u2716";
constexpr auto kDelivery = 10s;

std::string msg_event(std::string_view from, std::string_view content) {
    return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(content) + "</EVENT>";
}

/// Every row the perch's spool ever held, delivered or not: tells a message that
/// came over TCP from one that fell back to the spool.
std::int64_t spool_rows_ever(const fs::path& perch_dir) {
    auto connection = open_spool(perch_dir);
    if (!connection) {
        return -1;
    }
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_prepare_v2(connection->get(), "SELECT COUNT(*) FROM messages", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}

std::int64_t pending(const std::string& id) {
    auto count = count_pending_by_id(id);
    return count ? *count : -1;
}

/// The last turn a listener with YRN_TRACE on has reported done; 0 before its first.
std::uint64_t turns_done(const ChildProcess& listener) {
    constexpr std::string_view kTurn = "[TRACE] turn ";
    const std::string err = listener.stderr_text();
    const auto at = err.rfind(kTurn);
    if (at == std::string::npos) return 0;
    return std::strtoull(err.c_str() + at + kTurn.size(), nullptr, 10);
}

/// Waits until a traced listener has done `more` turns beyond those reported now:
/// whatever they were to do, they have done.
bool wait_for_turns(const ChildProcess& listener, std::uint64_t more) {
    const std::uint64_t target = turns_done(listener) + more;
    return wait_until([&] { return turns_done(listener) >= target; }, kDelivery * 3);
}

TEST_F(ListenerTest, LifeOfOneListenerFromStartUpToStopFile) {
    // Traced: its turns are counted.
    ChildProcess& listener = start_listener("alpha", {}, {{"YRN_TRACE", "1"}});
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    const fs::path perch = perch_dir("alpha");
    const std::string pid = std::to_string(listener.pid());

    // Start-up traces.
    EXPECT_TRUE(listener.stderr_text().starts_with(status_line_text(kOk, "READY:alpha (yrn v1.11.19)")))
        << listener.stderr_text();
    EXPECT_TRUE(fs::is_regular_file(perch / "ready"));
    EXPECT_TRUE(fs::is_directory(perch / "inbox"));
    EXPECT_EQ(slurp(perch / "status"), "STATUS:alpha pid=" + pid + " mode=msg");

    auto info = nlohmann::ordered_json::parse(slurp(perch / "info.json"), nullptr, false);
    ASSERT_TRUE(info.is_object()) << slurp(perch / "info.json");
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) {
        keys.push_back(it.key());
    }
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"qiv_id", "started", "mode", "pid", "session_id", "state"}));
    EXPECT_EQ(info["qiv_id"], "alpha");
    EXPECT_EQ(info["mode"], "msg");
    EXPECT_EQ(info["pid"], listener.pid());
    EXPECT_EQ(info["state"], "listener");
    EXPECT_TRUE(info["session_id"].is_string() && !info["session_id"].get<std::string>().empty());
    EXPECT_TRUE(info["parent_pid"].is_number_unsigned());
    EXPECT_FALSE(info.contains("cwd"));  // recorded for live perches only

    auto address = lookup_address("alpha", qivery());
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(address->starts_with("127.0.0.1:")) << *address;
    EXPECT_EQ(lookup_pid("alpha", qivery()), static_cast<std::uint32_t>(listener.pid()));

    // Idle: a message arrives over TCP and is printed at once, escaped.
    RunResult sent = run({"send", "alpha", "hello <world> & \"all\"", "--from", "beta"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(listener.wait_for_stdout(msg_event("beta", "hello &lt;world&gt; &amp; &quot;all&quot;"), kDelivery))
        << listener.stdout_text();
    EXPECT_NE(listener.stderr_text().find("[TRACE] delivered a message from beta"), std::string::npos)
        << "the message went through the spool, not TCP: " << listener.stderr_text();
    // Printed at once, it is still kept: a delivered row, written after the line.
    EXPECT_TRUE(wait_until([&] { return spool_rows_ever(perch) == 1; }, kDelivery));
    EXPECT_EQ(pending("alpha"), 0);

    // Busy: without the idle marker a message waits in the spool until it returns.
    // The listener sets the marker again right after printing; remove it only then.
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch / ".idle-ready"); }, kDelivery));
    mark_agent_busy(perch);
    EXPECT_EQ(run({"send", "alpha", "held back", "--from", "beta"}).exit_code, 0);
    EXPECT_TRUE(wait_until([] { return pending("alpha") == 1; }, kDelivery));
    ASSERT_TRUE(wait_for_turns(listener, 3)) << listener.stderr_text();
    EXPECT_EQ(listener.stdout_text().find("held back"), std::string::npos);
    spit(perch / ".idle-ready", "");
    EXPECT_TRUE(listener.wait_for_stdout(msg_event("beta", "held back"), kDelivery)) << listener.stdout_text();
    // Marked delivered once printed, a moment after the line is out.
    EXPECT_TRUE(wait_until([] { return pending("alpha") == 0; }, kDelivery));
    EXPECT_TRUE(wait_until([&] { return fs::exists(perch / ".idle-ready"); }, kDelivery));

    // A pulse scheduled while the listener runs is fired and shown once idle.
    EXPECT_EQ(run({"alarm", "alpha", "--in", "1", "stretch"}).exit_code, 0);
    EXPECT_TRUE(listener.wait_for_stdout(">stretch</EVENT>", kDelivery)) << listener.stdout_text();
    auto alarm_lines = lines_with(listener.stdout_text(), "stretch");
    ASSERT_EQ(alarm_lines.size(), 1u);
    EXPECT_TRUE(alarm_lines[0].starts_with("<EVENT type=\"alarm\" target-time=\"")) << alarm_lines[0];
    EXPECT_TRUE(load_pulse_file(pulse_file("alpha")).entries.empty());

    // The stop file ends it in order, and is consumed.
    EXPECT_EQ(run({"stop", "alpha"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_NE(listener.stderr_text().find(status_line_text(kStop, "TERMINATED:alpha")), std::string::npos)
        << listener.stderr_text();
    EXPECT_FALSE(fs::exists(perch / ".stop"));
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_FALSE(lookup_address("alpha", qivery()).has_value());
    EXPECT_EQ(lines_with(listener.stdout_text(), "<EVENT").size(), 3u) << listener.stdout_text();
}

TEST_F(ListenerTest, CommandLineFlagsReachTheListener) {
    struct Case {
        std::string id;
        std::vector<std::string> flags;
        fs::path perch;  // relative to the qivery directory
        std::string state;
        std::string mode;
    };
    const std::vector<Case> cases = {
        {"plain", {}, "plain", "listener", "msg"},
        {"lively", {"--live"}, "lively", "live", "msg"},
        {"inner", {"--psyche"}, "inner", "psyche", "msg"},
        {"both", {"--live", "--psyche"}, "both", "psyche", "msg"},
        {"chatty", {"--mode", "chat", "--session-id", "s-1"}, "chatty", "listener", "chat"},
        {"lead-w3", {"--parent", "lead"}, fs::path("lead") / "nested" / "lead-w3", "listener", "msg"},
    };
    // All at once: each ends itself after a second.
    std::vector<ChildProcess*> listeners;
    for (const auto& c : cases) {
        std::vector<std::string> args{"poll", c.id, "listen", "--poll-interval-ms", "100", "--wake-timeout-secs", "1"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        listeners.push_back(&start(args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(listeners[i]->wait_exit(kEndTimeout), 0) << listeners[i]->stderr_text();
        auto info = nlohmann::json::parse(slurp(qivery() / c.perch / "info.json"), nullptr, false);
        ASSERT_TRUE(info.is_object()) << slurp(qivery() / c.perch / "info.json");
        EXPECT_EQ(info["qiv_id"], c.id);
        EXPECT_EQ(info["state"], c.state);
        EXPECT_EQ(info["mode"], c.mode);
        EXPECT_EQ(info.contains("cwd"), c.state == "live");
        EXPECT_EQ(slurp(qivery() / c.perch / "status"),
                  "STATUS:" + c.id + " pid=" + std::to_string(listeners[i]->pid()) + " mode=" + c.mode);
    }
    auto chatty = nlohmann::json::parse(slurp(perch_dir("chatty") / "info.json"), nullptr, false);
    EXPECT_EQ(chatty["session_id"], "s-1");
}

TEST_F(ListenerTest, FatalConditionsPrintMessageAndCauseAndExitOne) {
    // A file where the home should be: no directory can be made inside it.
    const fs::path blocked = root() / "blocked-home";
    spit(blocked, "not a directory");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Found before anything is tried to be made, and said with what chose the home.
        {{"poll", "a", "listen"}, "qiv: cannot use the home: "},
        {{"send", "a", "hi"}, "qiv: cannot use the home: "},
        {{"alarm", "a", "--in", "5", "hi"}, "qiv: cannot use the home: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult result = run(c.args, {{"YRN_HOME", blocked.string()}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
        // The line names the path that could not be made.
        EXPECT_NE(result.err.find(display_path(blocked)), std::string::npos) << result.err;
        EXPECT_EQ(lines_with(result.err, "").size(), 1u) << result.err;
    }
}

TEST_F(ListenerTest, StartUpDrainsTheSpoolThenFiresOverduePulses) {
    for (auto [from, body] : {std::pair{"zed", "one"}, {"ann", "two"}, {"zed", "three"}}) {
        ASSERT_EQ(run({"send", "bravo", body, "--from", from}).exit_code, 0);
    }
    ASSERT_TRUE(schedule_pulse("bravo", wall_clock_secs() - 5, "overdue").has_value());

    ChildProcess& listener = start_listener("bravo");
    EXPECT_TRUE(listener.wait_for_stdout(">overdue</EVENT>", kDelivery)) << listener.stdout_text();
    EXPECT_NE(listener.stderr_text().find(
                  status_line_text(kOk, "DRAIN:3 queued messages (senders: ann, zed)")),
              std::string::npos)
        << listener.stderr_text();
    auto events = lines_with(listener.stdout_text(), "<EVENT");
    ASSERT_EQ(events.size(), 4u) << listener.stdout_text();
    EXPECT_EQ(events[0], msg_event("zed", "one"));
    EXPECT_EQ(events[1], msg_event("ann", "two"));
    EXPECT_EQ(events[2], msg_event("zed", "three"));
    EXPECT_TRUE(events[3].starts_with("<EVENT type=\"alarm\"")) << events[3];

    // Another process removing the ready file ends the listener; it is not recreated.
    fs::remove(perch_dir("bravo") / "ready");
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_NE(listener.stderr_text().find(status_line_text(kStop, "TERMINATED:bravo")), std::string::npos);
    EXPECT_FALSE(fs::exists(perch_dir("bravo") / "ready"));
}

TEST_F(ListenerTest, ExitAfterBatchEndsWithZeroAfterTheFirstDelivery) {
    ChildProcess& listener = start_listener("carol", {"--exit-after-batch"});
    EXPECT_EQ(run({"send", "carol", "only one", "--from", "dave"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
    EXPECT_EQ(listener.stdout_text(), msg_event("dave", "only one") + "\n");
    EXPECT_FALSE(lookup_address("carol", qivery()).has_value());
    auto info = nlohmann::json::parse(slurp(perch_dir("carol") / "info.json"), nullptr, false);
    EXPECT_EQ(info["pid"], "BUSY");
}

TEST_F(ListenerTest, WakeTimeoutPrintsPulseTriggerAndEndsWithZero) {
    auto started = std::chrono::steady_clock::now();
    ChildProcess& listener = start_listener("dawn", {"--wake-timeout-secs", "2"});
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    std::string out = listener.stdout_text();
    EXPECT_TRUE(out.starts_with("PULSE_TRIGGER (") && out.ends_with(")\n")) << out;
    EXPECT_EQ(lines_with(out, "").size(), 1u) << out;
    EXPECT_FALSE(fs::exists(perch_dir("dawn") / ".idle-ready"));
}

TEST_F(ListenerTest, DuplicateListenerIsRefusedAndInterruptEndsTheFirst) {
    ChildProcess& first = start_listener("echo");
    RunResult second = run({"poll", "echo", "listen"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find(warning_line_text("DUPLICATE:echo already has an active listener (pid " +
                                                std::to_string(first.pid()) + ")")),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(first.running());

    first.interrupt();
    EXPECT_EQ(first.wait_exit(kEndTimeout), 0);
    EXPECT_NE(first.stderr_text().find(status_line_text(kStop, "TERMINATED:echo")), std::string::npos)
        << first.stderr_text();
    EXPECT_FALSE(fs::exists(perch_dir("echo") / "ready"));
}

std::string duplicate_lines(const std::string& id, int pid) {
    return warning_line_text("DUPLICATE:" + id + " already has an active listener (pid " + std::to_string(pid) + ")") +
           "hint: 'qiv poll " + id + " listen --force' takes the perch over (the running listener is asked to end "
           "first); 'qiv stop " + id + "' ends it\n";
}

// Two listeners started at the same instant, on fresh perches and on one whose
// last listener was killed outright: exactly one runs, the other says DUPLICATE
// (and how to proceed) and exits 1. A killed listener never blocks the next one.
TEST_F(ListenerTest, TwoListenersStartedAtOnceLeaveExactlyOneRunning) {
    constexpr int kRounds = 3;
    for (int round = 0; round < 2 * kRounds; ++round) {
        const bool fresh = round < kRounds;
        const std::string id = fresh ? "race" + std::to_string(round) : "again";
        SCOPED_TRACE(id + " round " + std::to_string(round));
        const std::vector<std::string> args{"poll", id, "listen", "--poll-interval-ms", "100"};
        ChildProcess& a = start(args);
        ChildProcess& b = start(args);
        ASSERT_TRUE(wait_until([&] { return !a.running() || !b.running(); }, kStartTimeout))
            << "both run:\n" << a.stderr_text() << b.stderr_text();
        ChildProcess& loser = a.running() ? b : a;
        ChildProcess& winner = a.running() ? a : b;
        EXPECT_EQ(loser.wait_exit(kEndTimeout), 1) << loser.stderr_text();
        EXPECT_EQ(loser.stderr_text(), duplicate_lines(id, winner.pid()));
        EXPECT_EQ(loser.stdout_text(), "");
        ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir(id) / ".idle-ready"); }, kStartTimeout));
        EXPECT_TRUE(winner.running()) << winner.stderr_text();
        if (fresh) {
            EXPECT_EQ(run({"stop", id}).exit_code, 0);
            EXPECT_EQ(winner.wait_exit(kEndTimeout), 0);
        } else {
            winner.force_end();
            EXPECT_TRUE(winner.wait_exit(kEndTimeout).has_value());
            clear_idle_ready(id);  // left behind by the killed listener
        }
    }
}

// A listener marks messages delivered only once their lines are written whole.
// One stuck writing to an agent that does not read (a full pipe) and killed there
// leaves every message of the unfinished batch to the next listener, whether the
// batch was the start-up backlog or an idle drain.
TEST_F(ListenerTest, AListenerKilledWhilePrintingLeavesTheBatchToTheNext) {
    constexpr int kMessages = 300;  // about 100 KB of lines: more than a pipe holds
    const std::string filler(260, 'f');
    for (bool at_start : {true, false}) {
        const std::string id = at_start ? "backlog" : "drain";
        SCOPED_TRACE(id);
        std::vector<std::string> lines;
        for (int n = 0; n < kMessages; ++n) lines.push_back(msg_event("bob", id + "-" + std::to_string(n) + filler));
        auto spool_all = [&] {
            for (int n = 0; n < kMessages; ++n) {
                ASSERT_TRUE(enqueue_message_by_id(id, "bob", id + "-" + std::to_string(n) + filler));
            }
        };
        if (at_start) spool_all();
        ChildProcess& stuck = start_with_stdout_pipe({"poll", id, "listen", "--poll-interval-ms", "100"});
        if (at_start) {
            ASSERT_TRUE(stuck.wait_for_stderr("DRAIN:300 queued messages", kStartTimeout)) << stuck.stderr_text();
        } else {
            // Busy while the spool fills, then idle: one drain takes them all.
            ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir(id) / ".idle-ready"); }, kStartTimeout));
            clear_idle_ready(id);
            spool_all();
            set_idle_ready(id);
            ASSERT_TRUE(wait_until([&] { return !fs::exists(perch_dir(id) / ".idle-ready"); }, kStartTimeout));
        }
        std::this_thread::sleep_for(500ms);  // the pipe fills; the listener waits on it
        ASSERT_TRUE(stuck.running()) << stuck.stderr_text();
        stuck.force_end();
        ASSERT_TRUE(stuck.wait_exit(kEndTimeout).has_value());
        EXPECT_EQ(pending(id), kMessages) << "marked before they were printed";

        clear_idle_ready(id);  // left behind by the killed listener
        ChildProcess& next = start_listener(id);
        ASSERT_TRUE(wait_until([&] { return lines_with(next.stdout_text(), "<EVENT").size() >= lines.size(); },
                               kStartTimeout))
            << lines_with(next.stdout_text(), "<EVENT").size() << " printed";
        EXPECT_EQ(lines_with(next.stdout_text(), "<EVENT"), lines);
        EXPECT_EQ(run({"stop", id}).exit_code, 0);
        EXPECT_EQ(next.wait_exit(kEndTimeout), 0);
    }
}

#ifndef _WIN32
// Senders that a stopped listener never answers give up, spool their messages and
// say why. Once the listener runs again it still finds their frames, already
// reset by their senders: those it leaves to the spool, so each message is
// printed once.
TEST_F(ListenerTest, FramesOfSendersThatGaveUpOnAStoppedListenerArePrintedOnce) {
    ChildProcess& listener = start_listener("nap", {}, {{"YRN_TRACE", "1"}});
    listener.signal(SIGSTOP);
    std::vector<RunResult> sent(2);
    {
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            senders.emplace_back([&, i] {
                sent[i] = run_concurrently({"send", "nap", "while asleep " + std::to_string(i)}, "sender" + std::to_string(i));
            });
        }
    }
    for (const auto& result : sent) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "queued for nap (its listener did not answer within 5 s)\n");
    }
    listener.signal(SIGCONT);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(listener.wait_for_stdout(msg_event("", "while asleep " + std::to_string(i)), kDelivery))
            << listener.stdout_text();
    }
    ASSERT_TRUE(wait_for_turns(listener, 3)) << listener.stderr_text();  // time for a second copy to show
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(lines_with(listener.stdout_text(), "while asleep " + std::to_string(i)).size(), 1u)
            << listener.stdout_text();
    }
    EXPECT_EQ(run({"stop", "nap"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0);
}
#endif

TEST_F(ListenerTest, FreshSignoffNoteStopsTheListener) {
    // Trace on, so the first loop line shows that the listener's start time is set;
    // a note written before it would count as stale.
    ChildProcess& listener = start_listener("fox", {}, {{"YRN_TRACE", "1"}});
    ASSERT_TRUE(listener.wait_for_stderr("[POLL-DEBUG] deadline", kDelivery)) << listener.stderr_text();
    std::this_thread::sleep_for(50ms);  // past the file system's coarse time stamps
    spit(work_dir() / ".claude" / "fox-signoff.md", "done for today\n");
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
    EXPECT_NE(listener.stderr_text().find(status_line_text(kStop, "STOP:fox (signoff dropped)")), std::string::npos)
        << listener.stderr_text();
    EXPECT_FALSE(fs::exists(perch_dir("fox") / "ready"));
}

// A perch note reaches the psyche companion's running listener through its spool,
// which it prints from as from any message; the perch's own listener prints nothing.
TEST_F(ListenerTest, ACommuneNoteReachesThePsycheCompanionsListener) {
    ChildProcess& psyche = start({"poll", "fox-psyche", "listen", "--psyche", "--poll-interval-ms", "100"});
    ASSERT_TRUE(wait_until([&] { return is_idle_ready("fox-psyche") || !psyche.running(); }, kStartTimeout))
        << psyche.stderr_text();
    ChildProcess& listener = start_listener("fox");
    spit(work_dir() / ".claude" / "fox-commune.md", "what I learnt\n");
    EXPECT_TRUE(psyche.wait_for_stdout("<EVENT type=\"file_drop\" kind=\"commune\" path=\"", kDelivery))
        << psyche.stdout_text() << psyche.stderr_text();
    EXPECT_EQ(listener.stdout_text().find("file_drop"), std::string::npos) << listener.stdout_text();
    EXPECT_EQ(run({"stop", "fox"}).exit_code, 0);
    EXPECT_EQ(run({"stop", "fox-psyche"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_EQ(psyche.wait_exit(kEndTimeout), 0);
}

TEST_F(ListenerTest, TraceSwitchShowsPollDebugLinesOnlyWhenOn) {
    struct Case {
        std::optional<std::string> value;
        bool traced;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false}, {"0", false}, {"", false}, {"1", true}, {"false", true},
    };
    // All at once: each ends itself after a second of 100 ms iterations.
    std::vector<ChildProcess*> listeners;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        listeners.push_back(&start({"poll", "trace" + std::to_string(i), "listen", "--poll-interval-ms", "100",
                                    "--wake-timeout-secs", "1"},
                                   {{"YRN_TRACE", cases[i].value}}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("YRN_TRACE=" + cases[i].value.value_or("<unset>"));
        EXPECT_EQ(listeners[i]->wait_exit(kEndTimeout), 0) << listeners[i]->stderr_text();
        bool traced = listeners[i]->stderr_text().find("[POLL-DEBUG]") != std::string::npos;
        EXPECT_EQ(traced, cases[i].traced) << listeners[i]->stderr_text();
    }
}

// The agent goes away: its end of the listener's stdout pipe closes. The listener
// must not die of it (SIGPIPE), must not lose the message it was printing, and
// must leave as a termination does, so that the next listener prints it all.
TEST_F(ListenerTest, AnAgentThatStopsReadingLosesNothingAndTheListenerEndsTidily) {
    ChildProcess& listener =
        start_with_stdout_pipe({"poll", "gone", "listen", "--poll-interval-ms", "100"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir("gone") / ".idle-ready") || !listener.running(); },
                           kStartTimeout));
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    listener.close_stdout_pipe();

    const std::vector<std::string> bodies = {"first", "second", "third"};
    for (const auto& body : bodies) {
        EXPECT_EQ(run({"send", "gone", body, "--from", "bob"}).exit_code, 0) << body;
    }
    auto code = listener.wait_exit(kEndTimeout);
    ASSERT_TRUE(code.has_value()) << listener.stderr_text();
    EXPECT_EQ(*code, 0) << "ended by a signal or an error; stderr:\n" << listener.stderr_text();
    EXPECT_EQ(lines_with(listener.stderr_text(), "STDOUT-CLOSED:gone").size(), 1u) << listener.stderr_text();
    EXPECT_NE(listener.stderr_text().find(status_line_text(kStop, "TERMINATED:gone")), std::string::npos);
    EXPECT_FALSE(fs::exists(perch_dir("gone") / "ready"));
    EXPECT_FALSE(lookup_address("gone", qivery()).has_value());

    ChildProcess& next = start_listener("gone", {}, {{"YRN_TRACE", "1"}});
    for (const auto& body : bodies) {
        ASSERT_TRUE(next.wait_for_stdout(msg_event("bob", body), kDelivery)) << next.stdout_text();
    }
    ASSERT_TRUE(wait_for_turns(next, 3)) << next.stderr_text();  // nothing printed twice meanwhile
    auto out = next.stdout_text();
    std::size_t previous = 0;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(lines_with(out, msg_event("bob", body)).size(), 1u) << out;
        auto at = out.find(msg_event("bob", body));
        EXPECT_GE(at, previous) << "out of order:\n" << out;
        previous = at;
    }
    EXPECT_EQ(run({"stop", "gone"}).exit_code, 0);
    EXPECT_EQ(next.wait_exit(kEndTimeout), 0);
}

TEST_F(ListenerTest, TraceSaysWhyTheListenerEnded) {
    struct Case {
        std::string id;
        std::function<void(ChildProcess&)> end;
        std::string trace;
    };
    const std::vector<Case> cases = {
        {"by-stop-file", [this](ChildProcess&) { spit(perch_dir("by-stop-file") / ".stop", ""); },
         "[TRACE] ending: stop file"},
        {"by-ready-file", [this](ChildProcess&) { fs::remove(perch_dir("by-ready-file") / "ready"); },
         "[TRACE] ending: ready file removed"},
#ifdef _WIN32
        {"by-ctrl-c", [](ChildProcess& child) { child.interrupt(); }, "[TRACE] ending: interrupted (Ctrl-C)"},
#else
        {"by-sigint", [](ChildProcess& child) { child.interrupt(); }, "[TRACE] ending: interrupted (SIGINT)"},
        {"by-sigterm", [](ChildProcess& child) { child.signal(SIGTERM); },
         "[TRACE] ending: interrupted (SIGTERM)"},
#endif
    };
    std::vector<ChildProcess*> listeners;
    for (const auto& c : cases) listeners.push_back(&start_listener(c.id, {}, {{"YRN_TRACE", "1"}}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        cases[i].end(*listeners[i]);
        EXPECT_EQ(listeners[i]->wait_exit(kEndTimeout), 0) << listeners[i]->stderr_text();
        auto err = listeners[i]->stderr_text();
        EXPECT_EQ(lines_with(err, "[TRACE] ending:").size(), 1u) << err;
        EXPECT_EQ(lines_with(err, cases[i].trace).size(), 1u) << err;
    }
}

}  // namespace
}  // namespace qiv::testing

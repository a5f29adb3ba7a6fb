// What a new user meets first: settings that cannot be meant are refused with a
// clear line, every command says what it did, and the output honours the usual
// conventions.
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "store/registry.h"
#include "store/spool.h"
#include "wire/frame_decoder.h"

namespace qiv::testing {
namespace {

using FirstHourTest = QivCliTest;

std::string never_seen_note(const std::string& id) {
    return "note: no perch '" + id + "' exists yet; the message waits until a listener starts for it\n";
}

// A listener and a sender started in different directories would each make
// their own home under a relative YRN_HOME, and the message would never arrive.
TEST_F(FirstHourTest, RelativeHomeIsRefusedByEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"send", "alice", "hi"}, {"alarm", "alice", "--in", "5", "x"}, {"stop", "alice"}, {"poll", "alice", "listen"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        RunResult result = run(args, {{"YRN_HOME", "relhome"}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.starts_with("qiv: YRN_HOME must be an absolute path: 'relhome'")) << result.err;
        EXPECT_EQ(lines_with(result.err, "").size(), 1u) << result.err;
    }
    EXPECT_FALSE(fs::exists(work_dir() / "relhome"));
}

TEST_F(FirstHourTest, NoColorDropsTheEscapesFromStatusLines) {
    ChildProcess& listener = start_listener("kim", {}, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(listener.running()) << listener.stderr_text();
    spit(perch_dir("kim") / ".stop", "");
    ASSERT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_EQ(listener.stderr_text(), "\u2713 READY:kim (yrn v1.11.19)\n\u2716 TERMINATED:kim\n");
}

TEST_F(FirstHourTest, SendSaysWhetherItDeliveredOrQueued) {
    // Arguments swapped: the "target" is text nobody listens as.
    RunResult swapped = run({"send", "hi there", "alice"});
    EXPECT_EQ(swapped.exit_code, 0);
    EXPECT_EQ(swapped.out, "queued for hi there (no listener running)\n");
    EXPECT_EQ(swapped.err, never_seen_note("hi there"));

    // Once the perch exists, queueing is ordinary and needs no note.
    RunResult again = run({"send", "hi there", "more"});
    EXPECT_EQ(again.out, "queued for hi there (no listener running)\n");
    EXPECT_EQ(again.err, "");
    auto rows = peek_undelivered_by_id("hi there");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(rows->size(), 2u);

    ChildProcess& listener = start_listener("kim");
    RunResult delivered = run({"send", "kim", "hello", "--from", "lee"});
    EXPECT_EQ(delivered.exit_code, 0);
    EXPECT_EQ(delivered.out, "delivered to kim (shown to its agent)\n");
    EXPECT_EQ(delivered.err, "");
    EXPECT_TRUE(listener.wait_for_stdout(">hello</EVENT>", kEndTimeout)) << listener.stdout_text();

    // Quiet: the same exit codes, nothing on stdout.
    for (const auto& args : std::vector<std::vector<std::string>>{{"send", "kim", "shh", "-q"},
                                                                  {"send", "hi there", "shh", "--quiet"}}) {
        SCOPED_TRACE(args[1]);
        RunResult quiet = run(args);
        EXPECT_EQ(quiet.exit_code, 0);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
    }
    RunResult quiet_new = run({"send", "nobody", "shh", "-q"});
    EXPECT_EQ(quiet_new.out, "");
    EXPECT_EQ(quiet_new.err, never_seen_note("nobody"));
}

// The sender is told what became of its message: shown to the agent, held while
// the agent is busy, or queued, and why. Every message ends up on the agent's side.
TEST_F(FirstHourTest, SendSaysWhatBecameOfTheMessage) {
    // A port that takes connections and never answers, registered for "mute".
    auto silent_port = platform::tcp_listen_loopback();
    ASSERT_TRUE(silent_port.has_value());
    auto silent_address = platform::local_address(*silent_port);
    ASSERT_TRUE(silent_address.has_value());
    const std::string big(kMaxFrameBytes, 'x');  // with the sender and line feeds more than a frame carries

    struct Case {
        std::string target;
        std::function<void()> set_up;
        std::string body;
        std::string want;
        bool pending;  // waits in the spool afterwards
    };
    const std::vector<Case> cases = {
        {"kim", [&] { start_listener("kim"); }, "hello", "delivered to kim (shown to its agent)\n", false},
        {"lou",
         [&] {
             start_listener("lou");
             fs::remove(perch_dir("lou") / ".idle-ready");
         },
         "later", "delivered to lou (held: its agent is busy; shown when it is idle again, within 5 min at most)\n",
         true},
        {"ned", [] {}, "anyone?", "queued for ned (no listener running)\n", true},
        {"mute",
         [&] {
             fs::create_directories(qivery());
             ASSERT_TRUE(register_agent("mute", *silent_address, qivery()).has_value());
         },
         "hello?", "queued for mute (its listener did not answer within 5 s)\n", true},
        {"vast",
         [&] {
             start_listener("vast");
             fs::remove(perch_dir("vast") / ".idle-ready");
         },
         big,
         "queued for vast (16777234 bytes is more than a message over the wire may carry, 16777216; kept whole in "
         "its spool)\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        c.set_up();
        RunResult sent = run({"send", c.target, "--from", "lee"}, {}, c.body);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, c.want);
        auto rows = peek_undelivered_by_id(c.target);
        ASSERT_TRUE(rows.has_value()) << rows.error().message;
        ASSERT_EQ(rows->size(), c.pending ? 1u : 0u);
        if (c.pending) {
            EXPECT_EQ((*rows)[0].body, c.body) << "kept whole";
        }
    }
}

TEST_F(FirstHourTest, AlarmSaysWhenThePulseIsDueAndHowFarAhead) {
    const std::string local_time = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})";
    RunResult in = run({"alarm", "quill", "--in", "600", "tea"});
    EXPECT_EQ(in.exit_code, 0);
    EXPECT_TRUE(std::regex_match(in.out, std::regex("Pulse scheduled for quill at " + local_time +
                                                    R"( \(in (10 min|9 min 59 s)\)\.\n)")))
        << in.out;
    EXPECT_EQ(in.err, "");

    // ISO 8601 with an offset names one instant wherever the test runs.
    RunResult iso = run({"alarm", "quill", "--at", "2030-01-02T03:04:05+01:00", "iso"});
    EXPECT_EQ(iso.exit_code, 0) << iso.err;
    EXPECT_TRUE(std::regex_match(iso.out, std::regex("Pulse scheduled for quill at " + local_time + R"( \(in \d+ d( \d+ h)?\)\.\n)")))
        << iso.out;
    EXPECT_EQ(run({"alarm", "quill", "--at", "2030-01-02T02:04:05Z", "zulu"}).exit_code, 0);

    // A clock time is its next coming, within a day (and an hour of a clock change).
    const std::int64_t before = wall_clock_secs();
    RunResult clock = run({"alarm", "quill", "--at", "12:00", "noon"});
    EXPECT_EQ(clock.exit_code, 0) << clock.err;

    // The past is accepted: it is due at once, with a warning. (Within the hour
    // after 00:16:40 UTC the distance is whole days, and a zero hour is not said.)
    RunResult past = run({"alarm", "quill", "--at", "1000", "long ago"});
    EXPECT_EQ(past.exit_code, 0);
    EXPECT_TRUE(std::regex_match(past.out, std::regex("Pulse scheduled for quill at " + local_time + R"( \(\d+ d( \d+ h)? ago\)\.\n)")))
        << past.out;
    EXPECT_TRUE(past.err.starts_with("qiv: warning: ")) << past.err;
    EXPECT_NE(past.err.find("is in the past; the pulse is due at once"), std::string::npos) << past.err;
    EXPECT_EQ(lines_with(past.err, "").size(), 1u) << past.err;

    RunResult quiet = run({"alarm", "quill", "--in", "60", "hush", "-q"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");

    auto pulses = load_pulse_file(pulse_file("quill")).entries;
    ASSERT_EQ(pulses.size(), 6u);
    EXPECT_EQ(pulses[1], (PulseEntry{1893549845, "iso"}));
    EXPECT_EQ(pulses[2], (PulseEntry{1893549845, "zulu"}));
    EXPECT_EQ(pulses[3].message, "noon");
    EXPECT_GT(pulses[3].epoch, before);
    EXPECT_LE(pulses[3].epoch, wall_clock_secs() + 25 * 3600);
    EXPECT_EQ(pulses[4], (PulseEntry{1000, "long ago"}));
}

TEST_F(FirstHourTest, StopSaysWhatItDidUnlessQuiet) {
    ChildProcess& first = start_listener("lima");
    RunResult asked = run({"stop", "lima"});
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_EQ(asked.out, "Asked lima's listener (pid " + std::to_string(first.pid()) + ") to stop.\n");
    EXPECT_EQ(first.wait_exit(kEndTimeout), 0);

    ChildProcess& second = start_listener("mike");
    RunResult quiet = run({"stop", "mike", "--wait", "--quiet"});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(second.wait_exit(kEndTimeout), 0);

    // Nothing to stop is still said, quiet or not: it is a failure.
    RunResult none = run({"stop", "mike", "-q"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "qiv: no listener is running for mike; nothing to stop\n");
}

TEST_F(FirstHourTest, ForceTakesThePerchOverSoAPulseFiresOnce) {
    ChildProcess& old_listener = start_listener("mia");
    ChildProcess& new_listener = start({"poll", "mia", "listen", "--force", "--poll-interval-ms", "100"});
    EXPECT_EQ(old_listener.wait_exit(kEndTimeout), 0) << old_listener.stderr_text();
    ASSERT_TRUE(new_listener.wait_for_stderr("READY:mia", kStartTimeout)) << new_listener.stderr_text();
    EXPECT_NE(new_listener.stderr_text().find("qiv: mia's listener (pid " + std::to_string(old_listener.pid()) +
                                              ") has ended; taking the perch over\n"),
              std::string::npos)
        << new_listener.stderr_text();
    EXPECT_FALSE(fs::exists(perch_dir("mia") / ".stop"));

    ASSERT_EQ(run({"alarm", "mia", "--in", "1", "once"}).exit_code, 0);
    ASSERT_TRUE(new_listener.wait_for_stdout(">once</EVENT>", kEndTimeout)) << new_listener.stdout_text();
    // Time for a second listener, had one survived, to fire it as well.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(lines_with(new_listener.stdout_text(), "<EVENT type=\"alarm\"").size(), 1u) << new_listener.stdout_text();
    EXPECT_EQ(lines_with(old_listener.stdout_text(), "<EVENT").size(), 0u) << old_listener.stdout_text();

    spit(perch_dir("mia") / ".stop", "");
    EXPECT_EQ(new_listener.wait_exit(kEndTimeout), 0);
}

TEST_F(FirstHourTest, ForceGivesUpWhenTheRecordedListenerDoesNotEnd) {
    // A claim and a registry row held by a process that never takes a stop
    // request: this test itself.
    fs::create_directories(qivery());
    ASSERT_TRUE(register_agent("zed", platform::Ipv4Address{}, qivery()).has_value());
    fs::create_directories(home() / "claims");
    auto claim = platform::try_claim(home() / "claims" / "zed.lock");
    ASSERT_TRUE(claim.has_value() && claim->has_value());
    ASSERT_TRUE(platform::write_lock_text(**claim, std::to_string(platform::current_pid())).has_value());
    RunResult forced = run({"poll", "zed", "listen", "--force"});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_EQ(forced.out, "");
    EXPECT_EQ(forced.err, "qiv: zed's listener (pid " + std::to_string(platform::current_pid()) +
                              ") did not end within 10 s; the perch was not taken over\n");
    EXPECT_FALSE(fs::exists(perch_dir("zed") / ".stop"));
    EXPECT_FALSE(fs::exists(perch_dir("zed") / "ready"));
}

TEST_F(FirstHourTest, OverlongPerchIdsAreUsageErrorsNamingTheLimit) {
    const std::string id(201, 'p');
    const std::vector<std::vector<std::string>> commands = {
        {"send", id, "hi"},         {"send", "ok", "hi", "--from", id}, {"alarm", id, "--in", "5", "x"},
        {"stop", id},               {"poll", id, "listen"},             {"peek", id},
        {"poll", "ok-w1", "listen", "--parent", id}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        RunResult result = run(args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("it is 201 bytes long, the limit is 200"), std::string::npos) << result.err;
        EXPECT_EQ(lines_with(result.err, "").size(), 1u) << result.err;
    }
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_EQ(run({"alarm", std::string(200, 'p'), "--in", "5", "x"}).exit_code, 0);
}

// Only a terminal gets the hint; a pty stands in for one where `script` exists.
TEST_F(FirstHourTest, SendAtATerminalSaysTheBodyComesFromStandardInput) {
    RunResult piped = run({"send", "mo"}, {}, std::string("from a pipe"));
    EXPECT_EQ(piped.err, never_seen_note("mo"));

    if (platform::is_windows() || !fs::exists("/usr/bin/script")) GTEST_SKIP() << "no pty to run qiv in";
    ChildSpec launch;
    launch.exe = "/usr/bin/script";
    launch.args = {"-q", "-e", "-c", std::string("'") + QIV_EXE + "' send mo", "/dev/null"};
    launch.env = {{"YRN_HOME", home().string()}, {"HOME", user_dir().string()}, {"PATH", "/usr/bin:/bin"},
                  {"SHELL", "/bin/sh"}};
    launch.cwd = work_dir();
    launch.stdout_file = root() / "pty.out";
    launch.stderr_file = root() / "pty.err";
    launch.stdin_file = root() / "pty.in";
    spit(*launch.stdin_file, "typed\n");
    auto child = ChildProcess::start(launch);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait_exit(kEndTimeout), 0) << child->stdout_text();
    EXPECT_NE(child->stdout_text().find(
                  "qiv: reading the message from standard input; end it with Ctrl-D, or give it as BODY"),
              std::string::npos)
        << child->stdout_text();
    auto rows = peek_undelivered_by_id("mo");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].body, "typed\n");
}

}  // namespace
}  // namespace qiv::testing

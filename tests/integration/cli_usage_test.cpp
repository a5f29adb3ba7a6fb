// The qiv command line outside the listener: usage errors, version and help, and
// the one-shot commands send, alarm and stop.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using CliUsageTest = QivCliTest;

// Runs the qiv program through the fixture and judges it by exit code, standard output, standard
// error and what it leaves on disk. Three tests walk tables of bad command lines, which must end
// with 2, print nothing on standard output and leave home() uncreated. The first table looks only
// for a telling word in the error, while the other two compare the whole line. The tests of
// accepted commands read the spool and the pulse file in the test's own process, so they check
// what was stored and not only what was printed. The rows of a table share one home, so the disk
// checks after a loop speak for the table as a whole.
std::vector<fs::path> entries_under(const fs::path& dir) {
    std::vector<fs::path> found;
    // The iterator throws when dir does not exist, so a missing directory fails the test instead
    // of passing for an empty one. Subdirectories are entries too: even an empty directory left
    // behind is found.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        found.push_back(entry.path());
    }
    return found;
}

// The rows are independent of each other only because none may write anything; a row that did
// would change the home the later ones run against, and show up in the checks after the loop.
TEST_F(CliUsageTest, UsageErrorsPrintOneLineExitTwoAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string mentions;  // a word the line must contain to be a clear message
    };
    // Near-identical rows take different paths. 99999999999999999999 does not fit in 64 bits, so
    // the error must quote it; 9223372036854775807 is the largest signed 64-bit value, fits, and
    // fails only once the current time is added. Likewise "abc" is no number, while "0" is one
    // that the interval does not allow. In the --wait-reply row with "is it done?", the option
    // takes the message as its value, and the error has to quote it so that the user sees what
    // happened.
    const std::vector<Case> cases = {
        {{}, "command"},
        {{"frobnicate"}, "frobnicate"},
        {{"--nope"}, "--nope"},
        {{"poll"}, "ID"},
        {{"poll", "a"}, "ACTION"},
        {{"poll", "a", "watch"}, "watch"},
        {{"poll", "a", "listen", "--bogus"}, "--bogus"},
        {{"poll", "a", "listen", "--poll-interval-ms"}, "--poll-interval-ms"},
        {{"poll", "a", "listen", "--poll-interval-ms", "abc"}, "abc"},
        {{"poll", "a", "listen", "--poll-interval-ms", "-5"}, "-5"},
        {{"poll", "a", "listen", "--poll-interval-ms", "0"}, "--poll-interval-ms"},
        {{"poll", "a", "listen", "--wake-timeout-secs", "1.5"}, "1.5"},
        {{"poll", "..", "listen"}, "invalid perch id"},
        {{"poll", "a/b", "listen"}, "invalid perch id"},
        {{"poll", "a", "listen", "--parent", "x:y"}, "--parent"},
        {{"send"}, "TARGET"},
        // a:b names perch b on machine a; a second ':' is no id at all.
        {{"send", "a:b:c", "hi"}, "invalid perch id 'b:c'"},
        {{"send", "a:", "hi"}, "invalid perch id ''"},
        {{"send", "a", "hi", "--from", ""}, "--from"},
        {{"send", "a", "hi", "extra"}, "extra"},
        {{"send", "a", "\xed\xa0\x80"}, "UTF-8"},  // a lone surrogate: no valid text anywhere
        {{"alarm", "a", "hi"}, "--at"},
        {{"alarm", "a", "--at", "5", "--in", "5", "hi"}, "--in"},
        {{"alarm", "a", "--at", "soon", "hi"}, "soon"},
        {{"alarm", "a", "--at", "25:00", "hi"}, "25:00"},
        {{"alarm", "a", "--at", "2026-02-30T10:00", "hi"}, "2026-02-30T10:00"},
        {{"alarm", "a", "--at", "2026-12-15T14:30+5", "hi"}, "2026-12-15T14:30+5"},
        {{"alarm", "a", "--in", "99999999999999999999", "hi"}, "99999999999999999999"},
        {{"alarm", "a", "--in", "9223372036854775807", "hi"}, "--in"},
        {{"alarm", "a", "--at", "5"}, "MESSAGE"},
        {{"alarm", "a", "--list", "--cancel", "1"}, "only one"},
        {{"alarm", "a", "--cancel", "0"}, "--cancel"},
        {{"alarm", "a", "--list", "hi"}, "MESSAGE"},
        {{"stop", "a", "--timeout", "5"}, "--wait"},
        {{"peek"}, "ID"},
        {{"status", "a/b"}, "invalid perch id"},
        {{"alarm", "", "--at", "5", "hi"}, "invalid perch id"},
        {{"stop"}, "ID"},
        {{"stop", "a\\b"}, "invalid perch id"},
        // Ids that would leave the home or break a printed line, at every entry point.
        {{"poll", "../x", "listen"}, "invalid perch id"},
        {{"poll", "a\nb", "listen"}, "control character"},
        {{"send", "../x", "hi"}, "invalid perch id"},
        {{"send", "a", "hi", "--from", "a\nb"}, "control character"},
        {{"send", "a", "hi", "--from", "../x"}, "--from"},
        {{"alarm", "c:d", "--in", "5", "hi"}, "invalid perch id"},
        {{"alarm", "a\x1b", "--in", "5", "hi"}, "control character"},
        {{"stop", "a\tb"}, "control character"},
        // Series and durations.
        {{"alarm", "a", "--every", "30s", "hi"}, "--every must be at least 1m"},
        {{"alarm", "a", "--every", "15", "hi"}, "--every"},
        {{"alarm", "a", "--every", "soon", "hi"}, "soon"},
        {{"alarm", "a", "--in", "1h30", "hi"}, "1h30"},
        {{"alarm", "a", "--in", "5", "--count", "2", "hi"}, "--every"},
        {{"alarm", "a", "--every", "1h", "--count", "2", "--until", "12:00", "hi"}, "not both"},
        {{"alarm", "a", "--every", "1h", "--count", "0", "hi"}, "--count"},
        {{"alarm", "a", "--every", "1h", "--at", "2030-01-02T00:00Z", "--until", "2030-01-01T00:00Z", "hi"},
         "comes before the first pulse"},
        {{"alarm", "a", "--list", "--every", "1h"}, "only one"},
        // Nothing to deliver.
        {{"alarm", "a", "--in", "5", ""}, "MESSAGE is empty"},
        {{"send", "a", ""}, "the message is empty"},
        {{"send", "a", " \n\t"}, "the message is empty"},
        {{"forget"}, "ID"},
        {{"forget", "a/b"}, "invalid perch id"},
        // Several perches: mixes that cannot be meant, and selections that reach nobody.
        {{"send", "kim", "hi", "--to", "lou"}, "a TARGET cannot be given with --to, --all or --under"},
        {{"send", "--all", "--under", "lead", "hi"}, "--all and --under cannot be combined"},
        {{"send", "--all", "hi"}, "--all selects no perch: no listener is running"},
        {{"send", "--under", "lead", "--to", "lead", "hi"}, "--under lead selects no perch: lead has no nested perches"},
        {{"send", "--to"}, "--to"},
        {{"send", "--to", "a/b", "--to", "kim", "hi"}, "--to: invalid perch id 'a/b'"},
        {{"send", "--under", "x:y", "hi"}, "--under: invalid perch id"},
        {{"send", "--to", "kim", " "}, "the message is empty"},
        {{"send", "kim", "hi", "--wait-reply"}, "--wait-reply needs --from ID"},
        {{"send", "kim", "--from", "lee", "--wait-reply", "is it done?"}, "--wait-reply takes a number of seconds, not 'is it done?'"},
        {{"send", "kim", "hi", "--from", "lee", "--wait-reply=-5"}, "--wait-reply takes a number of seconds"},
        {{"send", "--to", "kim", "--to", "lou", "--from", "lee", "--wait-reply", "hi"}, "give one TARGET"},
        {{"send", "m1:kim", "hi", "--urgent"}, "--urgent cannot go to another machine"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Each argument gets its own brackets, so empty ones and ones made of spaces stay visible
        // in a failure. The loop also copes with the first row, which has no arguments and for
        // which front() or back() would be undefined.
        for (const auto& arg : c.args) {
            joined += "[" + arg + "] ";
        }
        SCOPED_TRACE(joined);
        RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        // This has to stop the test. With an empty string size() - 1 wraps round to the value of
        // npos, which is also what find returns, so the one-line check below would pass on no
        // output at all.
        ASSERT_FALSE(result.err.empty());
        // The first newline must also be the last character, which proves one complete line: "qiv:
        // x\n" has 7 characters and its newline at index 6. Two lines, or a line without its end,
        // both fail.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_TRUE(result.err.starts_with("qiv: ")) << result.err;
        EXPECT_NE(result.err.find(c.mentions), std::string::npos) << result.err;
        // Every usage error has to point to the help, whichever command it came from.
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
    // The home must not even be created, so arguments have to be checked before any store is
    // opened. The other two directories exist already and are checked for content instead.
    EXPECT_FALSE(fs::exists(home()));
    EXPECT_TRUE(entries_under(work_dir()).empty());
    EXPECT_TRUE(entries_under(user_dir()).empty());
}

TEST_F(CliUsageTest, AMistypedFlagOrCommandIsNamedWithTheNearestOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The texts leave out the "qiv: " prefix and the final newline, which the comparison below
    // adds. With --form=lee only the part before the equals sign is reported as the option. A
    // suggestion appears only where a known name is close: --verbose and -x get none. The
    // millisecond rows offer the value divided by 1000, so 1797519526000 becomes 1797519526.
    const std::vector<Case> cases = {
        {{"send", "kim", "hi", "--form", "lee"}, "unknown option '--form'; did you mean '--from'? (see qiv send --help)"},
        {{"send", "kim", "--form=lee", "hi"}, "unknown option '--form'; did you mean '--from'? (see qiv send --help)"},
        {{"alarm", "kim", "--evry", "15m", "x"}, "unknown option '--evry'; did you mean '--every'? (see qiv alarm --help)"},
        {{"alarm", "kim", "--cancle", "1"}, "unknown option '--cancle'; did you mean '--cancel'? (see qiv alarm --help)"},
        {{"poll", "kim", "listen", "--forse"}, "unknown option '--forse'; did you mean '--force'? (see qiv poll --help)"},
        {{"stop", "kim", "--wiat"}, "unknown option '--wiat'; did you mean '--wait'? (see qiv stop --help)"},
        {{"status", "--wdie"}, "unknown option '--wdie'; did you mean '--wide'? (see qiv status --help)"},
        {{"peek", "kim", "--jsno"}, "unknown option '--jsno'; did you mean '--json'? (see qiv peek --help)"},
        {{"forget", "kim", "--froce"}, "unknown option '--froce'; did you mean '--force'? (see qiv forget --help)"},
        {{"mcp", "--verbose"}, "unknown option '--verbose' (see qiv mcp --help)"},
        {{"alarm", "kim", "--in", "5", "-x", "hi"}, "unknown option '-x' (see qiv alarm --help)"},
        {{"sned", "kim", "hi"}, "unknown command 'sned'; did you mean 'send'? (see qiv --help)"},
        {{"--verison"}, "unknown option '--verison'; did you mean '--version'? (see qiv --help)"},
        // The id and the action swapped.
        {{"poll", "listen", "lead"}, "unknown poll action 'lead'; did you mean 'qiv poll lead listen'? (see qiv poll --help)"},
        {{"alarm", "kim", "--cancel", "abc"},
         "--cancel expects a pulse number from --list (1, 2, \u2026), got 'abc' (see qiv alarm --help)"},
        {{"alarm", "kim", "--cancel", "0"},
         "--cancel expects a pulse number from --list (1, 2, \u2026), got '0' (see qiv alarm --help)"},
        // The same rule, and words, as the schedule_pulse tool's.
        {{"alarm", "kim", "--at", "1797519526000", "x"},
         "--at: 1797519526000 looks like milliseconds since the epoch; give seconds (1797519526) (see qiv alarm --help)"},
        {{"alarm", "kim", "--every", "1h", "--until", "1797519526000", "x"},
         "--until: 1797519526000 looks like milliseconds since the epoch; give seconds (1797519526) (see qiv alarm --help)"},
    };
    for (const auto& c : cases) {
        // Reads the first and last argument, so each row needs at least one; for a row with a
        // single argument both are the same word.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "qiv: " + c.err + "\n");
    }
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(CliUsageTest, IdsThatLookLikeOthersOrNameQivsOwnFilesAreUsageErrorsEverywhere) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Quotes the id alone, without the machine name: "box2: lead" is split at the colon and leaves
    // " lead", the same text as for a plain " lead". The rows put the name of the offending
    // argument in front, such as TARGET, ID or --from.
    const std::string spaced = "invalid perch id ' lead': it starts or ends with white space";
    const std::string registry = "invalid perch id '.registry': qiv keeps a file of its own under that name";
    // White space is meant in the Unicode sense: U+00A0 and U+3000 are refused at either end just
    // like a plain space, so a test for ASCII spaces alone would fail here.
    const std::vector<Case> cases = {
        {{"send", " lead", "hi"}, "TARGET: " + spaced + " (see qiv send --help)"},
        {{"send", "lead ", "hi"}, "TARGET: invalid perch id 'lead ': it starts or ends with white space (see qiv send --help)"},
        {{"send", "\u00a0lead", "hi"},
         "TARGET: invalid perch id '\u00a0lead': it starts or ends with white space (see qiv send --help)"},
        {{"send", "lead\u3000", "hi"},
         "TARGET: invalid perch id 'lead\u3000': it starts or ends with white space (see qiv send --help)"},
        {{"send", "box2: lead", "hi"}, "TARGET: " + spaced + " (see qiv send --help)"},
        {{"send", "--to", " lead", "hi"}, "--to: " + spaced + " (see qiv send --help)"},
        {{"send", "kim", "hi", "--from", " lead"}, "--from: " + spaced + " (see qiv send --help)"},
        {{"poll", " lead", "listen"}, "ID: " + spaced + " (see qiv poll --help)"},
        {{"alarm", " lead", "--in", "5", "x"}, "ID: " + spaced + " (see qiv alarm --help)"},
        {{"status", " lead"}, "ID: " + spaced + " (see qiv status --help)"},
        {{"send", ".registry", "hi"}, "TARGET: " + registry + " (see qiv send --help)"},
        {{"send", ".registry-wal", "hi"},
         "TARGET: invalid perch id '.registry-wal': qiv keeps a file of its own under that name (see qiv send --help)"},
        // On Windows (and in many a Mac's file system) names differ by more than case.
        {{"send", ".Registry", "hi"},
         "TARGET: invalid perch id '.Registry': qiv keeps a file of its own under that name (see qiv send --help)"},
        {{"poll", ".registry", "listen"}, "ID: " + registry + " (see qiv poll --help)"},
        {{"alarm", ".registry", "--in", "5", "x"}, "ID: " + registry + " (see qiv alarm --help)"},
        {{"peek", ".registry"}, "ID: " + registry + " (see qiv peek --help)"},
        {{"forget", ".registry"}, "ID: " + registry + " (see qiv forget --help)"},
        {{"stop", ".registry"}, "ID: " + registry + " (see qiv stop --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "qiv: " + c.err + "\n");
    }
    // Has to come before the loop below, whose sends succeed and queue their messages in the home.
    EXPECT_FALSE(fs::exists(home()));
    // An id with white space inside, and names that only resemble qiv's own, are ids.
    for (const std::string id : {"review lead", ".registry2", "qivery", "nested"}) {
        // No listener runs here, so exit code 0 means that the id was accepted and the message
        // queued.
        EXPECT_EQ(run({"send", id, "hi"}).exit_code, 0) << id;
    }
}

TEST_F(CliUsageTest, VersionAndHelp) {
    RunResult version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Compared whole, so this text has to change together with the version the program prints.
    EXPECT_EQ(version.out, "qiv (yrn v1.11.19)\n");
    EXPECT_EQ(version.err, "");

    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    // Each word is an option or command that the help in question has to list; the checks common
    // to all of them are in the loop.
    const std::vector<Case> cases = {
        {{"--help"}, "alarm"},
        {{"poll", "--help"}, "--wake-timeout-secs"},
        {{"send", "-h"}, "--from"},
        {{"alarm", "--help"}, "--in"},
        {{"stop", "--help"}, "--wait"},
        {{"status", "--help"}, "--json"},
        {{"peek", "--help"}, "--json"},
        {{"forget", "--help"}, "--force"},
        {{"release", "--help"}, "--from"},
        {{"drop", "--help"}, "--throttled"},
        // An option another excludes says so in words, in its description.
        {{"relay", "--help"}, "(not with --user)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        RunResult help = run(c.args);
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_NE(help.out.find(c.mentions), std::string::npos) << help.out;
        // Conventional help: the environment it reads and an example.
        EXPECT_NE(help.out.find("YRN_HOME"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Example"), std::string::npos) << help.out;
        // Help that was asked for belongs on standard output, unlike usage errors, so that it can
        // be piped.
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.find("Excludes"), std::string::npos) << help.out;
    }
    // Version and help must be answered without creating the home.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(CliUsageTest, SendWithoutListenerSpoolsArgumentOrStdin) {
    RunResult from_arg = run({"send", "quill", "first <one>", "--from", "ink"});
    EXPECT_EQ(from_arg.exit_code, 0) << from_arg.err;
    // With no MESSAGE argument the body is read from standard input, given here as the last
    // argument of run. The bytes c3 a9 are one two-byte UTF-8 character.
    RunResult from_stdin = run({"send", "quill"}, {}, std::string("second\nline \xc3\xa9\n"));
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    // Joining both outputs checks them in one comparison.
    EXPECT_EQ(from_arg.out + from_stdin.out,
              "queued for quill (no listener running)\nqueued for quill (no listener running)\n");

    auto rows = peek_undelivered_by_id("quill");
    // Stops the test, because the rows may not be read when the result holds an error; the size
    // check after it guards the indexing in the same way.
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].from_id, "ink");
    // The angle brackets are stored as typed: the spool holds the raw body.
    EXPECT_EQ((*rows)[0].body, "first <one>");
    // Without --from the sender is stored as an empty string, and the send still succeeds.
    EXPECT_EQ((*rows)[1].from_id, "");
    // The final newline from standard input is kept, not trimmed.
    EXPECT_EQ((*rows)[1].body, "second\nline \xc3\xa9\n");
}

TEST_F(CliUsageTest, AlarmAppendsPulsesAtOrInSeconds) {
    // The program reads the clock itself, so the exact time for --in is unknown. The readings
    // before and after enclose it: with 1000 and 1002, the pulse must lie between 1090 and 1092.
    std::int64_t before = wall_clock_secs();
    EXPECT_EQ(run({"alarm", "quill", "--at", "1700000000", "fixed \"time\""}).exit_code, 0);
    EXPECT_EQ(run({"alarm", "quill", "--in", "90", "relative"}).exit_code, 0);
    // "-5" must be taken as the value of --at and not as an unknown option. A time before the
    // epoch is valid here, whereas a negative poll interval is a usage error.
    EXPECT_EQ(run({"alarm", "quill", "--at", "-5", "before the epoch"}).exit_code, 0);
    std::int64_t after = wall_clock_secs();

    auto pulses = load_pulse_file(pulse_file("quill")).entries;
    ASSERT_EQ(pulses.size(), 3u);
    // Entries stand in the order they were added, not sorted by time: the one at -5 comes last. A
    // time long past is stored unchanged.
    EXPECT_EQ(pulses[0], (PulseEntry{1700000000, "fixed \"time\""}));
    EXPECT_GE(pulses[1].epoch, before + 90);
    EXPECT_LE(pulses[1].epoch, after + 90);
    EXPECT_EQ(pulses[1].message, "relative");
    EXPECT_EQ(pulses[2], (PulseEntry{-5, "before the epoch"}));
}

TEST_F(CliUsageTest, AnEmptyMessageFromStandardInputIsNotSent) {
    // A lone newline counts as empty, although the newline that ends a real message is kept as
    // part of its body.
    RunResult empty = run({"send", "quill"}, {}, std::string("\n"));
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_EQ(empty.err, "qiv: the message is empty: there is nothing to deliver (see qiv send --help)\n");
    // The emptiness shows only after standard input has been read, and even then nothing may have
    // been created.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(CliUsageTest, StopWithoutAListenerLeavesNoRequestBehind) {
    RunResult stop = run({"stop", "lead-w3"});
    // Exit code 1, not 2: the command line is well formed, and it is the action that could not be
    // done.
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "qiv: no listener is running for lead-w3; nothing to stop\n");
    // Holds whether or not the perch directory itself exists, since exists() is also false when a
    // parent is missing.
    EXPECT_FALSE(fs::exists(perch_dir("lead-w3") / ".stop"));
}

}  // namespace
}  // namespace qiv::testing

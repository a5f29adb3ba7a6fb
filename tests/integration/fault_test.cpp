// The real qiv when its files go wrong under it: a spool that is not a database
// any more, a pulse file that cannot be replaced, a full disk, and a home whose
// path has spaces and letters beyond ASCII.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "spool_helpers.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using FaultTest = QivCliTest;

/// As a user would mend it: Windows refuses to remove a file while the listener
/// has it open for a moment, so each is tried again until it is gone.
void remove_spool_files(const fs::path& perch) {
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm", "spool.db-journal"}) {
        EXPECT_TRUE(wait_until([&] {
            std::error_code error;
            fs::remove(perch / name, error);
            return !fs::exists(perch / name, error);
        }, 20s)) << name << " could not be removed";
    }
}

TEST_F(FaultTest, GarbageSpoolIsReportedAndLaterPulsesFireOnceItIsGone) {
    ChildProcess& listener = start_listener("reef");
    ASSERT_TRUE(listener.running()) << listener.stderr_text();

    remove_spool_files(perch_dir("reef"));
    spit(perch_dir("reef") / "spool.db", std::string(8192, 'x'));
    ASSERT_TRUE(schedule_pulse("reef", wall_clock_secs(), "into garbage").has_value());
    EXPECT_TRUE(listener.wait_for_stderr("[FIRE-ERROR] spool write failed for reef", 30s)) << listener.stderr_text();
    EXPECT_TRUE(listener.running()) << listener.stderr_text();

    remove_spool_files(perch_dir("reef"));
    ASSERT_TRUE(schedule_pulse("reef", wall_clock_secs(), "after repair").has_value());
    EXPECT_TRUE(listener.wait_for_stdout(">after repair</EVENT>", 30s)) << listener.stderr_text();
    EXPECT_TRUE(listener.running());

    EXPECT_EQ(run({"stop", "reef"}).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
}

// Root writes anywhere, so the pulse file is made impossible to update by a
// directory where its lock file has to go: the schedule fails as it would in a
// read-only directory.
TEST_F(FaultTest, PulseFileThatCannotBeReplacedFailsClearlyAndLosesNothing) {
    ASSERT_EQ(run({"alarm", "reef", "--in", "3600", "first"}).exit_code, 0);
    const std::string before = slurp(pulse_file("reef"));
    ASSERT_FALSE(before.empty());

    const fs::path in_the_way = pulse_file("reef").string() + ".lock";
    fs::remove(in_the_way);
    fs::create_directories(in_the_way / "occupied");
    RunResult refused = run({"alarm", "reef", "--in", "3600", "second"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("qiv: ")) << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    EXPECT_EQ(slurp(pulse_file("reef")), before);

    fs::remove_all(in_the_way);
    ASSERT_EQ(run({"alarm", "reef", "--in", "3600", "third"}).exit_code, 0);
    auto entries = load_pulse_file(pulse_file("reef")).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "first");
    EXPECT_EQ(entries[1].message, "third");
    for (const auto& entry : fs::directory_iterator(home() / "pulses")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path().string();
    }
}

// A small file system of its own, mounted for the test and unmounted however the
// test ends.
class FullDiskTest : public QivCliTest {
protected:
    void SetUp() override {
        QivCliTest::SetUp();
        if (platform::is_windows()) GTEST_SKIP() << "Wine has no small file system to fill";
        mount_ = root() / "small";
        fs::create_directories(mount_);
        std::string command = "mount -t tmpfs -o size=160k qiv-test-full '" + mount_.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            std::string command = "umount '" + mount_.string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
        QivCliTest::TearDown();
    }

    fs::path mount_;
    bool mounted_ = false;
};

TEST_F(FullDiskTest, SendIntoAFullSpoolFailsAndEveryReportedSendIsStored) {
    const EnvChanges small_home{{"YRN_HOME", (mount_ / "yrn").string()}};
    const std::string body(16 * 1024, 'm');
    int stored = 0;
    RunResult last;
    for (int i = 0; i < 64; ++i) {
        last = run({"send", "reef"}, small_home, body + std::to_string(i));
        if (last.exit_code != 0) break;
        ++stored;
    }
    ASSERT_EQ(last.exit_code, 1) << "the disk never filled: " << stored << " messages stored";
    EXPECT_TRUE(last.err.starts_with("qiv: ")) << last.err;
    EXPECT_EQ(last.err.find('\n'), last.err.size() - 1) << last.err;

    ScopedEnv read_small_home("YRN_HOME", (mount_ / "yrn").string());
    auto pending = count_pending_by_id("reef");
    ASSERT_TRUE(pending.has_value()) << pending.error().message;
    EXPECT_EQ(*pending, stored) << "every send that said it worked is in the spool, and no other";
}

TEST_F(FaultTest, HomeWithSpacesAndNonAsciiLetters) {
    const fs::path odd_home = root() / path_from_utf8("home with spaces \xC3\xBC\xC3\xA9 \xE2\x9C\x93") / "yrn";
    const EnvChanges env{{"YRN_HOME", path_text(odd_home)}};
    ScopedEnv in_process("YRN_HOME", path_text(odd_home));

    ChildProcess& listener = start({"poll", "reef", "listen", "--poll-interval-ms", "100"}, env);
    ASSERT_TRUE(wait_until([&] { return fs::exists(odd_home / "qivery" / "reef" / ".idle-ready") || !listener.running(); },
                           kStartTimeout))
        << listener.stderr_text();
    ASSERT_TRUE(listener.running()) << listener.stderr_text();

    EXPECT_EQ(run({"send", "reef", "hello", "--from", "sender"}, env).exit_code, 0);
    EXPECT_TRUE(listener.wait_for_stdout("from=\"sender\">hello</EVENT>", 30s)) << listener.stderr_text();
    EXPECT_EQ(run({"alarm", "reef", "--in", "1", "ding"}, env).exit_code, 0);
    EXPECT_TRUE(listener.wait_for_stdout(">ding</EVENT>", 30s)) << listener.stderr_text();

    EXPECT_EQ(run({"stop", "reef"}, env).exit_code, 0);
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0) << listener.stderr_text();
    EXPECT_FALSE(fs::exists(home())) << "nothing went to the default home";
}

}  // namespace
}  // namespace qiv::testing

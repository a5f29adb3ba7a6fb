// Who may come in, seen through the built qiv: what it creates is its user's
// alone whatever the umask, a home an earlier release left open is closed again,
// and another local account can neither speak to a listener, nor send into the
// owner's home, nor receive what the owner sends. The tests that need that second
// account run as root (as CI does) and are skipped otherwise.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "other_user.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "qiv_fixture.h"
#include "reference_frames.h"
#include "store/registry.h"
#include "store/spool.h"
#include "store/sqlite.h"
#include "wire/frame_codec.h"

namespace qiv::testing {
namespace {

using OwnUserTest = QivCliTest;

constexpr auto kWait = 10s;
constexpr std::uint32_t kGonePid = 4000000000u;

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/// Every entry below `top` (not `top` itself) that is not 0700 for a directory or
/// 0600 for a file, as "<mode> <path relative to top>".
std::set<std::string> not_private(const fs::path& top) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        mode_t want = entry.is_directory() ? 0700 : 0600;
        mode_t mode = mode_of(entry.path());
        if (mode != want) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
            found.insert(std::string(octal) + " " + entry.path().lexically_relative(top).string());
        }
    }
    return found;
}

/// Gives everything below `top` the modes an earlier release left: 0755 / 0644.
void open_to_everyone(const fs::path& top) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
}

std::vector<std::string> spooled_bodies(const std::string& id) {
    std::vector<std::string> bodies;
    if (auto rows = peek_undelivered_by_id(id)) {
        for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
}

TEST_F(OwnUserTest, EverythingQivMakesIsPrivateUnderUmask022) {
    ScopedUmask umask(022);
    ChildProcess* listener = nullptr;
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"send", [&] { ASSERT_EQ(run({"send", "lead", "queued"}).exit_code, 0); }},
        {"alarm", [&] { ASSERT_EQ(run({"alarm", "lead", "--in", "600", "later"}).exit_code, 0); }},
        {"listen",
         [&] {
             listener = &start_listener("lead");
             ASSERT_EQ(run({"send", "lead", "shown"}).exit_code, 0);
             ASSERT_TRUE(listener->wait_for_stdout("shown", kWait)) << listener->stderr_text();
         }},
        {"status", [&] { ASSERT_EQ(run({"status"}).exit_code, 0); }},
        {"stop", [&] { ASSERT_EQ(run({"stop", "lead", "--wait"}).exit_code, 0); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(mode_of(home()), 0700u);
        EXPECT_EQ(not_private(home()), std::set<std::string>{});
    }
    EXPECT_TRUE(fs::exists(perch_dir("lead") / "info.json"));
}

// A home an earlier release made readable by all is closed again as qiv meets it:
// the shared folders and the registry when any command looks them up, the pulse
// folder with the pulses, a perch and its files when its listener starts. A
// YRN_HOME the user made stays as the user made it.
TEST_F(OwnUserTest, AnEarlierReleasesOpenHomeIsMadePrivate) {
    fs::create_directories(home());
    fs::permissions(home(), fs::perms(0755));
    ASSERT_EQ(run({"send", "lead", "old"}).exit_code, 0);
    ASSERT_EQ(run({"alarm", "lead", "--in", "600", "later"}).exit_code, 0);
    start_listener("lead");
    ASSERT_EQ(run({"stop", "lead", "--wait"}).exit_code, 0);
    // The idle marker outlives its listener; start_listener waits for a new one.
    fs::remove(perch_dir("lead") / ".idle-ready");
    open_to_everyone(home());
    auto lead_entries = [&] {
        std::set<std::string> entries{"755 qivery/lead"};
        for (const auto& entry : fs::directory_iterator(perch_dir("lead"))) {
            auto name = "qivery/lead/" + entry.path().filename().string();
            entries.insert((entry.is_directory() ? "755 " : "644 ") + name);
        }
        return entries;
    }();
    ASSERT_GE(lead_entries.size(), 6u);  // spool.db, info.json, status, inbox, ...

    struct Step {
        const char* name;
        std::vector<std::string> args;  // a command, or a listener when it starts with "poll"
        std::set<std::string> still_open;
    };
    std::set<std::string> pulses_open = {"755 pulses", "644 pulses/lead.json", "644 pulses/lead.json.lock"};
    // The claim the listener took: closed when a listener claims the perch again.
    for (const char* claim : {"755 claims", "644 claims/lead.lock"}) lead_entries.insert(claim);
    std::set<std::string> after_send = lead_entries;
    after_send.insert(pulses_open.begin(), pulses_open.end());
    // Commands that only read close the shared entries too, and create nothing.
    std::set<std::string> after_reading = lead_entries;
    for (const char* pulse : {"644 pulses/lead.json", "644 pulses/lead.json.lock"}) after_reading.insert(pulse);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"status", "--json"}, {"alarm", "lead", "--list"}, {"peek", "lead"}}) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
        open_to_everyone(home());
        ASSERT_EQ(run(args).exit_code, 0);
        EXPECT_EQ(not_private(home()), after_reading);
    }
    open_to_everyone(home());
    const Step steps[] = {
        {"a send to another perch", {"send", "other", "x"}, after_send},
        {"a pulse for the perch", {"alarm", "lead", "--in", "900", "also later"}, lead_entries},
        {"the perch's listener", {"poll", "lead", "listen"}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.args.front() == "poll") {
            start_listener(step.args[1]);
        } else {
            ASSERT_EQ(run(step.args).exit_code, 0);
        }
        EXPECT_EQ(not_private(home()), step.still_open);
        EXPECT_EQ(mode_of(home()), 0755u);
    }
}

TEST_F(OwnUserTest, AFrameFromAnotherUserIsResetUnreadAndTheOwnersNextIsShown) {
    if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
    ChildProcess& listener = start_listener("lead", {}, {{"YRN_TRACE", "1"}});
    auto address = parse_address(lookup_address("lead", qivery()).value_or(""));
    ASSERT_TRUE(address);
    const std::string frame = encode_frame("lead", "a stranger's words");
    OtherUserChild stranger([&](int report) {
        auto connection = platform::connect_with_timeout(*address, 2000);
        if (!connection) {
            report_line(report, "connect: " + connection.error());
            return 1;
        }
        // The reset may come as soon as the first bytes are in, before the rest is sent.
        if (!platform::send_all(*connection, frame) || !platform::shutdown_send(*connection)) {
            report_line(report, "reset");
            return 0;
        }
        if (platform::wait_readable(*connection, 5000) != platform::WaitResult::ready) {
            report_line(report, "no answer");
            return 0;
        }
        char byte = 0;
        auto got = platform::receive_some(*connection, &byte, 1);
        report_line(report, !got ? "reset" : *got == 0 ? "closed" : byte == kAcknowledgement ? "taken" : "bytes");
        return 0;
    });
    EXPECT_EQ(stranger.next_report(kWait), "reset")
        << "the stranger ended with " << stranger.wait_exit(kWait).value_or(-1);

    ASSERT_EQ(run({"send", "lead", "the owner's words"}).exit_code, 0);
    EXPECT_TRUE(listener.wait_for_stdout("the owner's words", kWait)) << listener.stderr_text();
    EXPECT_EQ(listener.stdout_text().find("stranger"), std::string::npos) << listener.stdout_text();
    EXPECT_EQ(spooled_bodies("lead"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(listener.stderr_text(),
                         "[TRACE] refused a connection: its peer belongs to another user (uid " +
                             std::to_string(kOtherUid) + ")")
                  .size(),
              1u)
        << listener.stderr_text();
}

TEST_F(OwnUserTest, AnotherUsersSendIntoTheOwnersHomeFailsWithOneLine) {
    if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        bool user_made_home;  // a YRN_HOME folder the user made, open to all
    };
    const Case cases[] = {{"a home qiv made", false}, {"a home the user made", true}};
    // The other account must reach the working directory and the home's folder.
    for (const auto& dir : {root(), work_dir(), user_dir()}) fs::permissions(dir, fs::perms(0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user_made_home) {
            fs::remove_all(home());
            fs::create_directories(home());
            fs::permissions(home(), fs::perms(0755));
        }
        ChildProcess& listener = start_listener("lead");
        RunResult result = run_as_other_user({"send", "lead", "a stranger's words"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(lines_with(result.err, "").size(), 1u) << result.err;
        EXPECT_TRUE(result.err.starts_with("qiv: ")) << result.err;
        EXPECT_NE(result.err.find(display_path(home()) + "/qivery"), std::string::npos) << result.err;
        std::string lower = result.err;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(lower.find("sqlite"), std::string::npos) << result.err;
        EXPECT_EQ(lower.find("database"), std::string::npos) << result.err;

        ASSERT_EQ(run({"send", "lead", "the owner's words"}).exit_code, 0);
        EXPECT_TRUE(listener.wait_for_stdout("the owner's words", kWait));
        EXPECT_EQ(listener.stdout_text().find("stranger"), std::string::npos);
        ASSERT_EQ(run({"stop", "lead", "--wait"}).exit_code, 0);
    }
}

// A port left by a dead listener can be taken by anyone; the owner's sender looks
// at who holds it before writing a byte, and spools instead.
TEST_F(OwnUserTest, APortHeldByAnotherUserNeverGetsTheOwnersFrame) {
    if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
    OtherUserChild stranger([](int report) {
        auto listening = platform::tcp_listen_loopback();
        if (!listening) return 1;
        auto address = platform::local_address(*listening);
        if (!address) return 1;
        report_line(report, std::to_string(address->port));
        char buffer[4096];
        for (;;) {
            auto connection = platform::accept_connection(*listening);
            if (!connection) return 2;
            std::size_t total = 0;
            while (platform::wait_readable(*connection, 5000) == platform::WaitResult::ready) {
                auto got = platform::receive_some(*connection, buffer, sizeof buffer);
                if (!got || *got == 0) break;
                total += *got;
            }
            report_line(report, "received " + std::to_string(total) + " bytes");
        }
    });
    auto port = stranger.next_report(kWait);
    ASSERT_TRUE(port);
    const platform::Ipv4Address taken{0x7F000001, static_cast<std::uint16_t>(std::stoi(*port))};
    const std::string address_text = "127.0.0.1:" + *port;

    struct Case {
        const char* name;
        std::uint32_t registered_pid;
        bool row_stays;
    };
    const Case cases[] = {
        {"its listener's process still runs", platform::current_pid(), true},
        {"its listener's process is gone", kGonePid, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(register_agent("victim", taken, ensure_qivery_dir()));
        auto db = open_registry(qivery());
        ASSERT_TRUE(db);
        const std::string set_pid =
            "UPDATE agents SET pid = " + std::to_string(c.registered_pid) + " WHERE id = 'victim'";
        ASSERT_TRUE(sqlite::exec(db->get(), set_pid.c_str()));
        db->reset();
        // A listener runs while its claim is held: this test holds it for the one that runs.
        std::optional<platform::FileLock> claim;
        if (c.row_stays) {
            fs::create_directories(home() / "claims");
            auto taken = platform::try_claim(home() / "claims" / "victim.lock");
            ASSERT_TRUE(taken.has_value() && taken->has_value());
            claim = std::move(**taken);
        }

        const std::string secret = "SECRET-" + std::to_string(++n);
        RunResult result = run({"send", "victim", secret});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "queued for victim (its port is held by another user)\n");
        EXPECT_EQ(result.err, "qiv: warning: the registered port of victim (" + address_text +
                                  ") is held by another user (uid " + std::to_string(kOtherUid) +
                                  "); nothing was sent to it, the message waits in the spool\n");
        auto bodies = spooled_bodies("victim");
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), secret), bodies.end());
        EXPECT_EQ(lookup_address("victim", qivery()).has_value(), c.row_stays);
        EXPECT_EQ(stranger.next_report(kWait), "received 0 bytes");
    }
}

}  // namespace
}  // namespace qiv::testing

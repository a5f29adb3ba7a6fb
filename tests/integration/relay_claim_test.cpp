// The relay as a user meets it without a server: one per home (DUPLICATE, and
// --force taking over), `qiv status` asking its claim, what it says while it
// cannot connect, the URLs it refuses, and the notes of a send to another
// machine. Its server is a loopback port where nothing listens, so these run on
// both targets; tests/relay/ has the ones against a real server.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "qiv_fixture.h"
#include "relay/relay_status.h"

namespace qiv::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class RelayClaimTest : public QivCliTest {
protected:
    void SetUp() override {
        QivCliTest::SetUp();
        // Taken and let go: nothing listens there while the test runs.
        auto socket = platform::tcp_listen_loopback();
        ASSERT_TRUE(socket);
        url_ = "nats://127.0.0.1:" + std::to_string(platform::local_address(*socket)->port);
    }

    static EnvChanges machine_env() { return {{"YRN_MACHINE", "box1"}, {"QIV_RELAY_CLIENT", std::nullopt}}; }

    std::vector<std::string> relay_args(bool force = false) const {
        std::vector<std::string> args{"relay", "--server", url_};
        if (force) args.emplace_back("--force");
        return args;
    }

    /// Starts a relay and waits until its status file names it.
    ChildProcess& start_relay(bool force = false) {
        ChildProcess& relay = start(relay_args(force), machine_env());
        EXPECT_TRUE(wait_until(
            [&] {
                auto status = relay::read_relay_status(home());
                return (status && status->pid == static_cast<std::uint32_t>(relay.pid())) || !relay.running();
            },
            kStartTimeout))
            << relay.stderr_text();
        EXPECT_TRUE(relay.running()) << relay.stderr_text();
        return relay;
    }

    std::string relay_line() {
        auto status = run({"status"}, machine_env());
        EXPECT_EQ(status.exit_code, 0) << status.err;
        auto lines = lines_with(status.out, "relay: ");
        return lines.size() == 1 ? lines.front() : status.out;
    }

    std::string url_;
};

TEST_F(RelayClaimTest, ASecondRelayIsRefusedAndForceTakesOver) {
    ChildProcess& first = start_relay();
    const std::string first_pid = std::to_string(first.pid());

    auto second = run(relay_args(), machine_env());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("qiv: DUPLICATE: a relay already runs for "), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("(pid " + first_pid + ")"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("hint: the same command with --force takes over"), std::string::npos) << second.err;
    EXPECT_TRUE(first.running());
    // The refused one has left the status file to the running one.
    EXPECT_NE(relay_line().find("relay: box1, connecting " + url_ + " (pid " + first_pid + ", since "), std::string::npos)
        << relay_line();

    ChildProcess& third = start_relay(true);
    EXPECT_EQ(first.wait_exit(kEndTimeout), 0) << first.stderr_text();
    EXPECT_NE(first.stderr_text().find("relay: another relay takes over; ending"), std::string::npos)
        << first.stderr_text();
    EXPECT_TRUE(third.running()) << third.stderr_text();
    EXPECT_NE(relay_line().find("(pid " + std::to_string(third.pid()) + ", since "), std::string::npos) << relay_line();
    EXPECT_FALSE(fs::exists(home() / "relay" / "stop"));
}

// The status file of a relay killed outright still says "connecting"; its claim
// is free, whatever its pid names now.
TEST_F(RelayClaimTest, StatusAsksTheClaimNotThePid) {
    ChildProcess& relay = start_relay();
    EXPECT_NE(relay_line().find("relay: box1, connecting"), std::string::npos) << relay_line();
    relay.force_end();
    relay.wait_exit(kEndTimeout);

    // The pid now names a running process that is no relay: this test.
    auto status = relay::read_relay_status(home());
    ASSERT_TRUE(status);
    status->pid = platform::current_pid();
    spit(relay::relay_status_path(home()), relay::relay_status_json(*status));
    const std::string line = relay_line();
    EXPECT_NE(line.find("relay: not running (last ran as box1, pid " + std::to_string(platform::current_pid()) + ")"),
              std::string::npos)
        << line;
    auto json = run({"status", "--json"}, machine_env());
    EXPECT_NE(json.out.find("\"running\": false"), std::string::npos) << json.out;
}

TEST_F(RelayClaimTest, AServerItCannotReachIsSaidOnceNotPerRetry) {
    ChildProcess& relay = start_relay();
    const std::string said = "relay: cannot connect to ";
    EXPECT_TRUE(relay.wait_for_stderr(said, kStartTimeout)) << relay.stderr_text();
    // Back-off of 250 ms doubling: several retries within these seconds.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_of(relay.stderr_text(), said), 1u) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text().find(url_), std::string::npos) << relay.stderr_text();
    EXPECT_NE(relay_line().find("; last error: connecting: "), std::string::npos) << relay_line();
}

TEST_F(RelayClaimTest, AServerURLItCannotSpeakIsAUsageError) {
    const char* urls[] = {"http://127.0.0.1:4222", "ws://127.0.0.1:4222", "nats://", "nats://127.0.0.1:4222,"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        auto result = run({"relay", "--server", url}, machine_env());
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_TRUE(result.err.starts_with("qiv: --server " + std::string(url) + ": ")) << result.err;
        EXPECT_FALSE(fs::exists(relay::relay_status_path(home())));
    }
    auto http = run({"relay", "--server", "http://127.0.0.1:4222"}, machine_env());
    EXPECT_NE(http.err.find("the relay speaks nats:// and tls:// only, not http://"), std::string::npos) << http.err;
}

TEST_F(RelayClaimTest, ASendToAnotherMachineSaysWhenNoRelayRuns) {
    const std::string no_relay = "note: no relay is running on this machine; start 'qiv relay --server URL'\n";
    struct Case {
        const char* name;
        bool relay_runs;
        std::string note;
    };
    const Case cases[] = {
        {"no relay has ever run", false, no_relay},
        // A relay that never reached its server has not learned which machines
        // exist: it says nothing about box9.
        {"a relay runs", true, ""},
        {"the relay has ended", false, no_relay},
    };
    ChildProcess* relay = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.relay_runs && !relay) relay = &start_relay();
        if (!c.relay_runs && relay) {
            relay->force_end();
            relay->wait_exit(kEndTimeout);
            relay = nullptr;
        }
        auto sent = run({"send", "box9:lead", "hi"}, machine_env());
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, "queued for box9:lead (relay outbox)\n");
        EXPECT_EQ(sent.err, c.note);
    }
}

}  // namespace
}  // namespace qiv::testing

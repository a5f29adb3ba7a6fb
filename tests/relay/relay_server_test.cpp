// Two machines on one host: two homes with different machine names, a relay each,
// and one real nats-server with JetStream and password authentication on a free
// loopback port. The tests start the server themselves (scripts/install-deps.sh
// installs it) and stop it by pid. Every scenario runs with each NATS client the
// relay has natively: the C library's, and the plain-text one of our own that
// the Windows build carries.
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "qiv_fixture.h"
#include "relay/nats/nats_client.h"
#include "relay/nats/plain_client.h"
#include "relay/relay.h"
#include "store/outbox.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

constexpr const char* kUser = "relay";
constexpr const char* kPassword = "s3cret-relay";

std::optional<fs::path> find_nats_server() {
    std::vector<fs::path> dirs;
    if (auto path = platform::env_get("PATH")) {
        std::size_t start = 0;
        while (start <= path->size()) {
            std::size_t end = path->find(':', start);
            if (end == std::string::npos) end = path->size();
            dirs.emplace_back(path->substr(start, end - start));
            start = end + 1;
        }
    }
    dirs.emplace_back("/usr/sbin");  // where Debian puts it, off an ordinary user's PATH
    for (const auto& dir : dirs) {
        std::error_code ec;
        if (fs::is_regular_file(dir / "nats-server", ec)) return dir / "nats-server";
    }
    return std::nullopt;
}

std::uint16_t free_loopback_port() {
    auto socket = platform::tcp_listen_loopback();
    auto address = platform::local_address(*socket);
    return address->port;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class RelayServerTest : public QivCliTest, public ::testing::WithParamInterface<std::string> {
protected:
    /// QIV_RELAY_CLIENT for a machine's relay: "library" (the build's default) or
    /// "plain"; "library+plain" gives box1 the one and box2 the other.
    std::string client_of(const std::string& machine) const {
        const std::string& both = GetParam();
        auto plus = both.find('+');
        if (plus == std::string::npos) return both;
        return machine == "box1" ? both.substr(0, plus) : both.substr(plus + 1);
    }

    void SetUp() override {
        QivCliTest::SetUp();
        auto exe = find_nats_server();
        if (!exe) GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
        server_exe_ = *exe;
        port_ = free_loopback_port();
        leafnode_port_ = free_loopback_port();
        url_ = "nats://127.0.0.1:" + std::to_string(port_);
        fs::create_directories(root() / "nats");
        // The team's server, with a JetStream domain and a port for leaf nodes.
        spit(root() / "nats" / "server.conf",
             "listen: 127.0.0.1:" + std::to_string(port_) + "\n" + "jetstream { store_dir: \"" +
                 (root() / "nats" / "store").string() + "\", domain: hub }\n" + "authorization { users = [ { user: " +
                 kUser + ", password: \"" + kPassword + "\" } ] }\n" + "leafnodes { listen: 127.0.0.1:" +
                 std::to_string(leafnode_port_) + " }\n");
        start_server();
    }

    /// Starts the server (again, on the same port and store) and waits until it serves.
    void start_server() {
        server_ = &start_program(server_exe_, {"-c", (root() / "nats" / "server.conf").string()});
        ASSERT_TRUE(server_->wait_for_stderr("Server is ready", kStartTimeout)) << server_->stderr_text();
    }
    void kill_server() {
        server_->force_end();
        server_->wait_exit(kEndTimeout);
    }

    fs::path home_of(const std::string& machine) const { return machine == "box1" ? home() : root() / machine; }

    EnvChanges machine_env(const std::string& machine) const {
        return {{"YRN_HOME", home_of(machine).string()}, {"YRN_MACHINE", machine}, {"QIV_NATS_PASSWORD", kPassword},
                {"YRN_TRACE", "1"}, {"QIV_RELAY_CLIENT", client_of(machine)}};
    }

    ChildProcess& start_relay(const std::string& machine) {
        return start_relay_with(machine, {"relay", "--server", url_, "--user", kUser}, machine_env(machine));
    }

    /// Starts a relay and waits until its status says it is connected.
    ChildProcess& start_relay_with(const std::string& machine, std::vector<std::string> args, const EnvChanges& env) {
        ChildProcess& relay = start(std::move(args), env);
        bool up = wait_until(
            [&] {
                auto status = relay::read_relay_status(home_of(machine));
                return (status && status->pid == static_cast<std::uint32_t>(relay.pid()) &&
                        status->state == relay::ConnectionState::connected) ||
                       !relay.running();
            },
            kStartTimeout);
        EXPECT_TRUE(up && relay.running()) << "relay of " << machine << " did not connect:\n" << relay.stderr_text();
        return relay;
    }

    ChildProcess& start_listener_of(const std::string& machine, const std::string& id) {
        ChildProcess& listener = start({"poll", id, "listen", "--poll-interval-ms", "100"}, machine_env(machine));
        const fs::path marker = home_of(machine) / "qivery" / id / ".idle-ready";
        EXPECT_TRUE(wait_until([&] { return fs::exists(marker) || !listener.running(); }, kStartTimeout) &&
                    fs::exists(marker))
            << listener.stderr_text();
        return listener;
    }

    RunResult send_from(const std::string& machine, std::vector<std::string> args) {
        args.insert(args.begin(), "send");
        return run(std::move(args), machine_env(machine));
    }

    /// With both relays running: a message from box1 to box2, the reply to its
    /// sender as shown, and box1's status naming its server.
    void exchange_both_ways(const std::string& box1_server) {
        ChildProcess& worker = start_listener_of("box1", "worker");
        ChildProcess& lead = start_listener_of("box2", "lead");

        auto sent = send_from("box1", {"box2:lead", "review PR 12", "--from", "worker"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, "queued for box2:lead (relay outbox)\n");
        EXPECT_TRUE(lead.wait_for_stdout("<EVENT type=\"msg\" from=\"box1:worker\">review PR 12</EVENT>", 20s))
            << lead.stdout_text();

        // The receiving agent replies to the sender exactly as it was shown.
        auto reply = send_from("box2", {"box1:worker", "on it", "--from", "lead"});
        EXPECT_EQ(reply.exit_code, 0) << reply.err;
        EXPECT_TRUE(worker.wait_for_stdout("<EVENT type=\"msg\" from=\"box2:lead\">on it</EVENT>", 20s))
            << worker.stdout_text();

        auto status = run({"status"}, machine_env("box1"));
        EXPECT_EQ(lines_with(status.out, "relay: ").size(), 1u) << status.out;
        EXPECT_NE(status.out.find("relay: box1, connected to " + box1_server), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("; outbox: 0 waiting"), std::string::npos) << status.out;
    }

    fs::path server_exe_;
    std::uint16_t port_ = 0;
    std::uint16_t leafnode_port_ = 0;
    std::string url_;
    ChildProcess* server_ = nullptr;
};

TEST_P(RelayServerTest, MessagesCrossBothWaysAndAReplyToTheShownSenderComesBack) {
    start_relay("box1");
    start_relay("box2");
    exchange_both_ways(url_);
}

// box1 reaches the team's server through a leaf node on its own loopback (where
// TLS to the team's server would be the leaf node's business): the leaf node
// carries JetStream only under the server's domain.
TEST_P(RelayServerTest, ARelayBehindALeafNodeReachesTheServersJetStreamByItsDomain) {
    const std::uint16_t leaf_port = free_loopback_port();
    const std::string leaf_url = "nats://127.0.0.1:" + std::to_string(leaf_port);
    spit(root() / "nats" / "leaf.conf",
         "listen: 127.0.0.1:" + std::to_string(leaf_port) + "\n" +
             "authorization { user: box1, password: \"local-secret\" }\n" +
             "leafnodes { remotes = [ { url: \"nats://" + kUser + ":" + kPassword +
             "@127.0.0.1:" + std::to_string(leafnode_port_) + "\" } ] }\n");
    ChildProcess& leaf = start_program(server_exe_, {"-c", (root() / "nats" / "leaf.conf").string()});
    ASSERT_TRUE(leaf.wait_for_stderr("Leafnode connection created", kStartTimeout)) << leaf.stderr_text();

    EnvChanges env = machine_env("box1");
    env.emplace_back("QIV_NATS_PASSWORD", "local-secret");
    start_relay_with("box1", {"relay", "--server", leaf_url, "--user", "box1", "--js-domain", "hub"}, env);
    start_relay("box2");
    exchange_both_ways(leaf_url);
}

TEST_P(RelayServerTest, FiveHundredMessagesSurviveAKilledRelayAndAServerRestart) {
    constexpr int kMessages = 500;
    // One sender sends far more than a pair's budget: the test is about kills and
    // restarts, not that.
    fs::create_directories(home_of("box2") / "qivery");
    spit(home_of("box2") / "qivery" / "settings.json", R"({"pair_budget": {"messages": 0}})");
    ChildProcess& lead = start_listener_of("box2", "lead");
    start_relay("box1");
    ChildProcess* receiving = &start_relay("box2");
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(enqueue_outbox("box2:lead", "worker", "m" + std::to_string(i) + "."));
    }
    auto printed = [&](int i) { return count_of(lead.stdout_text(), ">m" + std::to_string(i) + ".<"); };
    auto distinct = [&] {
        const std::string out = lead.stdout_text();
        int seen = 0;
        for (int i = 0; i < kMessages; ++i) seen += out.find(">m" + std::to_string(i) + ".<") != std::string::npos;
        return seen;
    };

    ASSERT_TRUE(wait_until([&] { return distinct() >= 150; }, 60s)) << distinct();
    receiving->force_end();  // SIGKILL: whatever it held unacknowledged comes again
    const int at_kill = distinct();
    receiving = &start_relay("box2");

    ASSERT_TRUE(wait_until([&] { return distinct() >= 300; }, 60s)) << distinct();
    kill_server();
    const int at_server_kill = distinct();
    start_server();

    EXPECT_TRUE(wait_until([&] { return distinct() == kMessages; }, 90s)) << distinct() << " of " << kMessages;
    int duplicates = 0;
    int out_of_order = 0;
    const std::string out = lead.stdout_text();
    std::size_t last = 0;
    for (int i = 0; i < kMessages; ++i) {
        const auto n = printed(i);
        EXPECT_GE(n, 1u) << "m" << i << " never printed";
        duplicates += static_cast<int>(n > 1 ? n - 1 : 0);
        auto first = out.find(">m" + std::to_string(i) + ".<");
        if (first != std::string::npos && first < last) ++out_of_order;
        if (first != std::string::npos) last = first;
    }
    // One message at most is in flight between the server and a relay, so a kill
    // can repeat only that one; the message id keeps republishes out.
    EXPECT_LE(duplicates, 1);
    EXPECT_EQ(out_of_order, 0);
    RecordProperty("duplicates", duplicates);
    std::printf("500 across: printed at the relay kill %d, at the server kill %d; duplicates %d\n", at_kill,
                at_server_kill, duplicates);
}

TEST_P(RelayServerTest, MessagesSentWhileTheServerIsDownArriveAfterItReturns) {
    ChildProcess& lead = start_listener_of("box2", "lead");
    start_relay("box1");
    start_relay("box2");
    kill_server();
    for (const char* body : {"first", "second", "third"}) {
        auto sent = send_from("box1", {"box2:lead", body, "--from", "worker"});
        EXPECT_EQ(sent.out, "queued for box2:lead (relay outbox)\n");
    }
    EXPECT_TRUE(wait_until(
        [&] {
            auto status = relay::read_relay_status(home_of("box1"));
            return status && status->state == relay::ConnectionState::disconnected;
        },
        20s));
    auto status = run({"status"}, machine_env("box1"));
    EXPECT_NE(status.out.find("relay: box1, disconnected " + url_), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("; outbox: 3 waiting"), std::string::npos) << status.out;

    start_server();
    EXPECT_TRUE(lead.wait_for_stdout(">third<", 60s)) << lead.stdout_text();
    const std::string out = lead.stdout_text();
    EXPECT_LT(out.find(">first<"), out.find(">second<"));
    EXPECT_LT(out.find(">second<"), out.find(">third<"));
}

TEST_P(RelayServerTest, ARowThatCannotBeSentIsHeldBackAndNamedWhileTheRestGo) {
    ChildProcess& lead = start_listener_of("box2", "lead");
    // Straight into the outbox: text that no envelope can carry, for a perch that
    // then gets a message after it.
    ASSERT_TRUE(enqueue_message(outbox_dir(), "worker", "box2:lead\ncaf\xe9"));
    start_relay("box1");
    start_relay("box2");
    auto sent = send_from("box1", {"box2:lead", "after it", "--from", "worker"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(lead.wait_for_stdout(">after it<", 60s)) << lead.stdout_text();

    const std::string named =
        "; outbox: 0 waiting, 1 held back (row 1 for box2:lead: its text is not UTF-8, which a relay envelope "
        "cannot carry)";
    std::string out;
    EXPECT_TRUE(wait_until(
        [&] {
            out = run({"status"}, machine_env("box1")).out;
            return out.find(named) != std::string::npos;
        },
        20s))
        << out;
}

TEST_P(RelayServerTest, TheRelaySaysOnStderrWhenItConnectsLosesAndRegainsTheServer) {
    ChildProcess& relay = start_relay("box1");
    const std::string connected = "relay: box1 connected to " + url_ + "\n";
    const std::string lost = "relay: lost the connection to " + url_ + "; reconnecting\n";
    const std::string again = "relay: connected again to " + url_ + "\n";
    EXPECT_TRUE(relay.wait_for_stderr(connected, kStartTimeout)) << relay.stderr_text();
    kill_server();
    EXPECT_TRUE(relay.wait_for_stderr(lost, 30s)) << relay.stderr_text();
    // Its retries meanwhile say nothing more.
    std::this_thread::sleep_for(2s);
    start_server();
    EXPECT_TRUE(relay.wait_for_stderr(again, 60s)) << relay.stderr_text();
    const std::string err = relay.stderr_text();
    EXPECT_EQ(count_of(err, connected), 1u) << err;
    EXPECT_EQ(count_of(err, lost), 1u) << err;
    EXPECT_EQ(count_of(err, again), 1u) << err;
    EXPECT_LT(err.find(connected), err.find(lost));
    EXPECT_LT(err.find(lost), err.find(again));
}

// box2's relay has made its consumer before box1's asks the server which
// machines have a relay.
TEST_P(RelayServerTest, ASendToAMachineNoRelayHasSeenAddsANote) {
    start_relay("box2");
    start_relay("box1");
    struct Case {
        std::string target;
        std::string note;
    };
    const Case cases[] = {
        {"box9:lead", "note: no machine 'box9' has been seen by this machine's relay yet\n"},
        {"box2:lead", ""},
        {"box1:worker", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto sent = send_from("box1", {c.target, "hi"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, "queued for " + c.target + " (relay outbox)\n");
        EXPECT_EQ(sent.err, c.note);
    }
}

TEST_P(RelayServerTest, WrongOrMissingCredentialsEndTheRelayWithOneLine) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        EnvChanges env;
    };
    const Case cases[] = {
        {"wrong password", {"relay", "--server", url_, "--user", kUser}, {{"QIV_NATS_PASSWORD", "wrong"}}},
        {"no credentials", {"relay", "--server", url_}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvChanges env = c.env;
        env.emplace_back("YRN_MACHINE", "box1");
        env.emplace_back("QIV_RELAY_CLIENT", client_of("box1"));
        auto result = run(c.args, env);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(count_of(result.err, "\n"), 1u) << result.err;
        EXPECT_TRUE(result.err.starts_with("qiv: relay: " + url_ + " refused the credentials: ")) << result.err;
    }
}

TEST_P(RelayServerTest, AClientWithoutCredentialsCannotReadTheStream) {
    start_relay("box2");  // the stream and box2's consumer exist now
    auto connect = client_of("box1") == "plain" ? relay::connect_plain_nats : relay::connect_nats;
    auto anonymous = connect({url_, "intruder", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().kind, relay::LinkError::Kind::refused);
    auto guessing = connect(
        {url_, "intruder", std::string(kUser), std::string("guess"), std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(guessing);
    EXPECT_EQ(guessing.error().kind, relay::LinkError::Kind::refused);
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayServerTest, ::testing::Values("library", "plain"),
                         [](const auto& info) { return info.param; });

// Relays of the two clients share one stream, its consumers and its message ids.
class RelayMixedClientsTest : public RelayServerTest {};

TEST_P(RelayMixedClientsTest, MessagesCrossBothWaysBetweenTheTwoClients) {
    start_relay("box1");
    start_relay("box2");
    exchange_both_ways(url_);
}

INSTANTIATE_TEST_SUITE_P(Clients, RelayMixedClientsTest, ::testing::Values("library+plain"),
                         [](const auto&) { return std::string("library_and_plain"); });

}  // namespace
}  // namespace qiv::testing

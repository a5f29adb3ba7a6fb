// The plain client against a scripted server on loopback, for what a real
// nats-server will not do on request: ask for TLS, speak something else, refuse a
// subject, take only small messages. Its work with a real server is tested in
// tests/relay.
#include "relay/nats/plain_client.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace qiv::relay {
namespace {

using namespace std::chrono_literals;

const std::string kInfo = "INFO {\"version\":\"2.9.10\",\"headers\":true,\"max_payload\":1048576}\r\n";

/// Takes one connection and plays its steps: each waits until the client has
/// sent text containing `wait_for` (nothing: at once), then sends `send` (and
/// hangs up when told). Then it reads until the client closes. Five seconds at
/// most in all.
class ScriptedServer {
public:
    struct Step {
        std::string wait_for;
        std::string send;
        bool hang_up = false;
    };

    explicit ScriptedServer(std::vector<Step> steps) {
        auto listener = platform::tcp_listen_loopback();
        port_ = platform::local_address(*listener)->port;
        thread_ = std::thread([listener = std::move(*listener), steps = std::move(steps)] {
            play(listener, steps);
        });
    }
    ~ScriptedServer() { thread_.join(); }

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
    static void play(const platform::Socket& listener, const std::vector<Step>& steps) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        if (platform::wait_readable(listener, 5000) != platform::WaitResult::ready) return;
        auto connection = platform::accept_connection(listener);
        if (!connection) return;
        std::string heard;
        std::size_t step = 0;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            while (step < steps.size() && heard.find(steps[step].wait_for) != std::string::npos) {
                (void)platform::send_all(*connection, steps[step].send);
                if (steps[step].hang_up) return;
                heard.clear();
                ++step;
            }
            if (platform::wait_readable(*connection, 50) != platform::WaitResult::ready) continue;
            auto got = platform::receive_some(*connection, buffer, sizeof buffer);
            if (!got || *got == 0) return;
            heard.append(buffer, *got);
        }
    }

    std::uint16_t port_ = 0;
    std::thread thread_;
};

ConnectOptions options_for(const std::string& url) {
    return {url, "qiv relay box1", std::string("box1"), std::string("pw"), std::nullopt, std::nullopt, std::nullopt};
}

TEST(PlainClientTest, AServerThatCannotBeUsedIsNamedAndOnlyBadCredentialsAreFinal) {
    struct Case {
        std::string name;
        std::vector<ScriptedServer::Step> steps;
        LinkError::Kind kind;
        std::string text;  // after the URL
    };
    const Case cases[] = {
        {"wrong password",
         {{"", kInfo}, {"PING\r\n", "-ERR 'Authorization Violation'\r\n"}},
         LinkError::Kind::refused,
         " refused the credentials: Authorization Violation"},
        {"TLS only",
         {{"", "INFO {\"headers\":true,\"tls_required\":true}\r\n"}},
         LinkError::Kind::refused,
         ": the server requires TLS, which this client does not speak; relay through a NATS leaf node on this "
         "machine"},
        {"before headers", {{"", "INFO {\"version\":\"2.1.0\"}\r\n"}}, LinkError::Kind::refused,
         ": the server takes no message headers (NATS 2.2 or later is needed)"},
        {"not NATS", {{"", "HTTP/1.1 400 Bad Request\r\n\r\n"}}, LinkError::Kind::unavailable,
         ": not a NATS server: an unknown operation 'HTTP/1.1 400 Bad Request'"},
        {"hung up at once", {{"", "", true}}, LinkError::Kind::unavailable,
         ": the server closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.steps);
        const std::string url = server.url();
        auto link = connect_plain_nats(options_for(url));
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().kind, c.kind);
        EXPECT_EQ(link.error().text, url + c.text);
    }
}

TEST(PlainClientTest, ASubjectTheServerForbidsIsRefusedAndAMessageTooLargeIsRejectedUnsent) {
    const std::string stream_info = "$JS.API.STREAM.INFO.QIV_RELAY";
    ScriptedServer server({{"", "INFO {\"version\":\"2.9.10\",\"headers\":true,\"max_payload\":200}\r\n"},
                           {"PING\r\n", "PONG\r\n"},
                           {stream_info, "-ERR 'Permissions Violation for Publish to \"" + stream_info + "\"'\r\n"}});
    auto link = connect_plain_nats(options_for(server.url()));
    ASSERT_TRUE(link) << link.error().text;
    EXPECT_TRUE((*link)->connected());

    StreamPlan plan{"QIV_RELAY", "qiv.relay.>", 600s, "qiv-relay-box1", "qiv.relay.box1", 10s};
    auto ensured = (*link)->ensure_stream(plan);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().kind, LinkError::Kind::refused);
    EXPECT_EQ(ensured.error().text, "Permissions Violation for Publish to \"" + stream_info + "\"");

    // 29 bytes of headers (NATS/1.0 and the message id) and 172 of data: one more
    // than the server takes.
    auto results = (*link)->publish_all({{"qiv.relay.box2", "m1", std::string(172, 'x')}});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().kind, LinkError::Kind::rejected);
    EXPECT_EQ(results[0].error().text, "maximum payload exceeded (201 bytes; the server takes 200)");
}

}  // namespace
}  // namespace qiv::relay

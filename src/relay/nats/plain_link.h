// The plain client's link: one connection to a NATS server at a time, opened by
// plain_session.h, with the thread that reads it and the NatsLink calls made over
// it. The calls live in plain_link.cpp; the connection (replies, writing, the
// reader thread with its pings and back-off) in plain_connection.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "relay/link.h"
#include "relay/nats/nats_client.h"
#include "relay/nats/plain_session.h"
#include "relay/nats/protocol.h"

namespace qiv::relay::plain {

using namespace std::chrono_literals;

constexpr auto kRequestWait = 5s;  // an API request, a publish's or an ack's confirmation

/// A JetStream API call that failed: what it means to the relay, and JetStream's
/// own code when the server gave one.
struct ApiFailure {
    LinkError error;
    int err_code = 0;
};

class PlainLink final : public NatsLink {
public:
    PlainLink(ConnectOptions options, std::vector<nats::ServerUrl> servers, std::string inbox, Session session);
    ~PlainLink() override;
    PlainLink(const PlainLink&) = delete;
    PlainLink& operator=(const PlainLink&) = delete;

    LinkResult<void> ensure_stream(const StreamPlan& plan) override;
    LinkResult<bool> publish(const std::string& subject, const std::string& msg_id, std::string_view data) override;
    std::vector<LinkResult<bool>> publish_all(const std::vector<Outgoing>& messages) override;
    LinkResult<std::vector<Delivery>> pull(std::size_t max, std::chrono::milliseconds wait) override;
    LinkResult<void> ack(std::uint64_t token) override;
    void nak(std::uint64_t token, std::chrono::milliseconds delay) override;
    void term(std::uint64_t token) override;
    LinkResult<std::vector<std::string>> consumer_names(const std::string& stream) override;
    bool connected() override;

private:
    struct Waiter {
        std::string subject;  // what the request was published to
        std::optional<LinkResult<nats::Message>> result;
    };

    // ------------------------------------------------------------ requests

    std::string reply_subject(const std::string& token) const { return inbox_ + "." + token; }

    /// Registers a reply we are about to ask for; its token names the reply subject.
    std::string expect_reply(const std::string& subject);

    void forget_reply(const std::string& token);

    LinkResult<nats::Message> await_reply(const std::string& token, Clock::time_point deadline,
                                          const std::string& what);

    LinkResult<nats::Message> request(const std::string& subject, std::string_view body);

    std::expected<std::string, ApiFailure> api_call(const std::string& subject, std::string_view body);

    static std::string status_text(const nats::Message& message);

    std::optional<std::string> take_ack_subject(std::uint64_t token);

    std::string server_version();

    /// Under mutex_.
    LinkError not_connected() const;

    /// Sends whole operations; a failure is the reader's to notice and mend.
    LinkResult<void> send(std::string_view bytes);

    // -------------------------------------------------------- the reader

    // Reads and handles what the server sends, pings it, and connects again once
    // the connection is lost; until stopped.
    void run();

    /// One step of the reader: a connection attempt, or one read and keep-alive.
    void run_once(std::chrono::milliseconds& delay, std::size_t& next_server);

    bool stopping();

    void install(Session session);

    void mark_connected();

    void read_some();

    void handle_buffered();

    void keep_alive();

    void handle(nats::ServerOp op);

    // Most errors end the connection (the server closes it, and the reader
    // reconnects); a permissions violation ends only the requests it concerns,
    // as refused: trying again will not help.
    void server_error(const std::string& text);

    // Replies and a pull request's status come to our inbox subject; a pulled
    // message keeps the subject it was published to and arrives on our inbox's
    // subscription all the same.
    void dispatch(nats::Message message);

    /// Under mutex_. A message is kept whichever request brought it: it counts
    /// against the consumer until it is acknowledged.
    void take_pulled(nats::Message message);

    /// Under mutex_. A status ends the current request only.
    void end_pull(const std::string& token, const nats::Message& message);

    void lose(const std::string& why);

    const ConnectOptions options_;
    const std::vector<nats::ServerUrl> servers_;
    const std::string inbox_;
    const std::string api_;  // the JetStream API's subject prefix
    std::thread thread_;

    std::mutex write_mutex_;  // one writer at a time; the reader replaces the socket under it
    platform::Socket socket_;

    // The reader thread's own.
    nats::ProtocolReader reader_;
    std::string read_buffer_;
    int pings_out_ = 0;
    Clock::time_point last_ping_;

    std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    bool stop_ = false;
    bool connected_ = false;
    std::string last_error_;
    nats::ServerInfo info_;
    std::uint64_t reply_number_ = 0;
    std::map<std::string, Waiter> replies_;
    std::string next_subject_;
    std::deque<nats::Message> ready_;
    std::uint64_t pull_number_ = 0;
    bool pull_open_ = false;
    std::size_t pull_left_ = 0;
    Clock::time_point pull_lost_at_;
    std::optional<LinkError> pull_error_;
    std::uint64_t last_token_ = 0;
    std::map<std::uint64_t, std::string> acks_;
};

}  // namespace qiv::relay::plain

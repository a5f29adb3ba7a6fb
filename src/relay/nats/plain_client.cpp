#include "relay/nats/plain_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "relay/nats/jetstream.h"
#include "relay/nats/protocol.h"

namespace qiv::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 2000;  // per server: TCP, INFO, CONNECT and its PONG
constexpr auto kRequestWait = 5s;        // an API request, a publish's or an ack's confirmation
constexpr auto kPingInterval = 15s;
constexpr int kMaxPingsOut = 2;  // unanswered, when the next is due: the connection is dead
constexpr auto kFirstReconnectDelay = 250ms;
constexpr auto kLongestReconnectDelay = 15s;
constexpr int kReadWaitMs = 100;  // how often the reader looks at its stop flag and the pings
constexpr std::size_t kReadChunk = 64 * 1024;
// A pull request stays open on the server for this many messages or this long,
// so that with one message in flight the next one follows its predecessor's
// acknowledgement without a request of its own.
constexpr std::size_t kPullBatch = 64;
constexpr auto kPullExpires = 20s;
constexpr auto kPullLost = kPullExpires + 5s;  // no end seen by then: the server forgot it

const std::string kInboxSid = "1";
const std::string kMsgIdHeader = "Nats-Msg-Id";

LinkError unavailable(std::string text) { return LinkError{LinkError::Kind::unavailable, std::move(text)}; }
LinkError refused(std::string text) { return LinkError{LinkError::Kind::refused, std::move(text)}; }

/// "_INBOX." and 22 random letters and digits: replies to this connection.
std::string new_inbox() {
    constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string inbox = "_INBOX.";
    for (int i = 0; i < 22; ++i) inbox.push_back(kAlphabet[pick(random)]);
    return inbox;
}

bool contains_word(std::string_view text, std::string_view word) {
    auto lower = [](std::string_view in) {
        std::string out(in);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(text).find(word) != std::string::npos;
}

/// -ERR texts that end the connection for its credentials.
bool is_auth_error(std::string_view text) {
    return contains_word(text, "authorization") || contains_word(text, "authentication");
}

/// One connection after its handshake; `reader` may hold bytes read past it.
struct Session {
    platform::Socket socket;
    nats::ProtocolReader reader;
    nats::ServerInfo info;
};

LinkResult<nats::ServerOp> read_op(const platform::Socket& socket, nats::ProtocolReader& reader,
                                   Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        auto op = reader.next();
        if (!op) return std::unexpected(unavailable("not a NATS server: " + op.error()));
        if (*op) return std::move(**op);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(unavailable("no answer within " + std::to_string(kConnectTimeoutMs) + " ms"));
        auto waited = platform::wait_readable(socket, static_cast<int>(left));
        if (waited == platform::WaitResult::timed_out) continue;
        if (waited == platform::WaitResult::failed) return std::unexpected(unavailable("waiting for the server failed"));
        auto got = platform::receive_some(socket, buffer, sizeof buffer);
        if (!got) return std::unexpected(unavailable(got.error()));
        if (*got == 0) return std::unexpected(unavailable("the server closed the connection"));
        reader.feed(std::string_view(buffer, *got));
    }
}

/// Connects to one server and says who we are: INFO, CONNECT, PING until its
/// PONG, then the subscription of our inbox. Texts name the server as written.
LinkResult<Session> open_session(const nats::ServerUrl& server, const ConnectOptions& options,
                                 const std::string& inbox) {
    auto socket = platform::connect_to_host(server.host, server.port, kConnectTimeoutMs);
    if (!socket) return std::unexpected(unavailable(socket.error()));
    Session session{std::move(*socket), {}, {}};
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    auto first = read_op(session.socket, session.reader, deadline);
    if (!first) return std::unexpected(first.error());
    auto info = first->kind == nats::ServerOp::Kind::info ? nats::parse_info(first->text) : std::nullopt;
    if (!info) return std::unexpected(unavailable("not a NATS server: it did not begin with INFO"));
    if (info->tls_required) {
        return std::unexpected(refused("the server requires TLS, which this client does not speak; relay through a "
                                       "NATS leaf node on this machine"));
    }
    if (!info->headers) {
        return std::unexpected(refused("the server takes no message headers (NATS 2.2 or later is needed)"));
    }
    session.info = *info;
    nats::Credentials credentials = server.credentials;
    if (options.user) {
        credentials = {options.user, options.password.value_or(""), std::nullopt};
    }
    if (auto sent = platform::send_all(session.socket, nats::connect_op(options.name, credentials) + "PING\r\n");
        !sent) {
        return std::unexpected(unavailable(sent.error()));
    }
    for (;;) {
        auto op = read_op(session.socket, session.reader, deadline);
        if (!op) return std::unexpected(op.error());
        if (op->kind == nats::ServerOp::Kind::pong) break;
        if (op->kind == nats::ServerOp::Kind::ping) {
            (void)platform::send_all(session.socket, "PONG\r\n");
        } else if (op->kind == nats::ServerOp::Kind::err) {
            return std::unexpected(is_auth_error(op->text) ? refused(op->text) : unavailable(op->text));
        }
    }
    if (auto sent = platform::send_all(session.socket, nats::subscribe_op(inbox + ".*", kInboxSid)); !sent) {
        return std::unexpected(unavailable(sent.error()));
    }
    return session;
}

/// The subject in quotes of "Permissions Violation for Publish to "x.y"".
std::string quoted_subject(std::string_view text) {
    auto first = text.find('"');
    auto last = text.rfind('"');
    if (first == std::string_view::npos || last <= first) return {};
    return std::string(text.substr(first + 1, last - first - 1));
}

/// A JetStream API call that failed: what it means to the relay, and JetStream's
/// own code when the server gave one.
struct ApiFailure {
    LinkError error;
    int err_code = 0;
};

class PlainLink final : public NatsLink {
public:
    PlainLink(ConnectOptions options, std::vector<nats::ServerUrl> servers, std::string inbox, Session session)
        : options_(std::move(options)),
          servers_(std::move(servers)),
          inbox_(std::move(inbox)),
          api_(nats::api_prefix(options_.js_domain.value_or(""))),
          socket_(std::move(session.socket)),
          reader_(std::move(session.reader)),
          connected_(true),
          info_(std::move(session.info)) {
        last_ping_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~PlainLink() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PlainLink(const PlainLink&) = delete;
    PlainLink& operator=(const PlainLink&) = delete;

    LinkResult<void> ensure_stream(const StreamPlan& plan) override {
        auto stream = api_call(nats::stream_info_subject(api_, plan.stream), "");
        if (!stream && stream.error().err_code == nats::kStreamNotFound) {
            stream = api_call(nats::stream_create_subject(api_, plan.stream), nats::stream_config_json(plan));
            // Another relay may have created it meanwhile.
            if (!stream && stream.error().err_code == nats::kStreamNameInUse) stream = std::string();
        }
        if (!stream) return std::unexpected(stream.error().error);

        auto consumer = api_call(nats::consumer_info_subject(api_, plan.stream, plan.durable), "");
        if (!consumer && consumer.error().err_code == nats::kConsumerNotFound) {
            consumer = api_call(nats::consumer_create_subject(api_, plan.stream, plan.durable, server_version()),
                                nats::consumer_config_json(plan));
        }
        if (!consumer) return std::unexpected(consumer.error().error);

        std::lock_guard lock(mutex_);
        next_subject_ = nats::next_message_subject(api_, plan.stream, plan.durable);
        pull_open_ = false;
        pull_error_.reset();
        return {};
    }

    LinkResult<bool> publish(const std::string& subject, const std::string& msg_id, std::string_view data) override {
        return publish_all({Outgoing{subject, msg_id, std::string(data)}}).front();
    }

    std::vector<LinkResult<bool>> publish_all(const std::vector<Outgoing>& messages) override {
        std::vector<LinkResult<bool>> results(messages.size(), std::unexpected(unavailable("not sent")));
        std::vector<std::string> tokens(messages.size());
        std::string frames;
        std::int64_t max_payload = 0;
        {
            std::lock_guard lock(mutex_);
            if (!connected_) {
                std::fill(results.begin(), results.end(), std::unexpected(not_connected()));
                return results;
            }
            max_payload = info_.max_payload;
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Outgoing& message = messages[i];
            const nats::Headers headers{{kMsgIdHeader, message.msg_id}};
            const auto size = static_cast<std::int64_t>(nats::header_block(headers).size() + message.data.size());
            if (max_payload > 0 && size > max_payload) {
                results[i] = std::unexpected(LinkError{LinkError::Kind::rejected,
                                                       "maximum payload exceeded (" + std::to_string(size) +
                                                           " bytes; the server takes " + std::to_string(max_payload) + ")"});
                continue;
            }
            tokens[i] = expect_reply(message.subject);
            frames += nats::publish_op(message.subject, reply_subject(tokens[i]), headers, message.data);
        }
        if (auto sent = send(frames); !sent) {
            for (std::size_t i = 0; i < messages.size(); ++i) {
                if (!tokens[i].empty()) {
                    forget_reply(tokens[i]);
                    results[i] = std::unexpected(sent.error());
                }
            }
            return results;
        }
        const auto deadline = Clock::now() + kRequestWait;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (tokens[i].empty()) continue;
            auto reply = await_reply(tokens[i], deadline, "publish to " + messages[i].subject);
            if (!reply) {
                results[i] = std::unexpected(reply.error());
            } else if (reply->status == 503) {
                results[i] = std::unexpected(
                    LinkError{LinkError::Kind::missing, "no stream takes " + messages[i].subject + " (no responders)"});
            } else if (reply->status != 0) {
                results[i] = std::unexpected(unavailable(status_text(*reply)));
            } else if (auto ack = nats::parse_pub_ack(reply->payload); !ack) {
                results[i] = std::unexpected(LinkError{nats::kind_of(ack.error()), nats::error_text(ack.error())});
            } else {
                results[i] = *ack;
            }
        }
        return results;
    }

    LinkResult<std::vector<Delivery>> pull(std::size_t max, std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!ready_.empty()) {
                std::vector<Delivery> deliveries;
                while (!ready_.empty() && deliveries.size() < std::max<std::size_t>(max, 1)) {
                    nats::Message& message = ready_.front();
                    Delivery delivery{++last_token_, std::move(message.payload)};
                    acks_.emplace(delivery.token, std::move(message.reply));
                    ready_.pop_front();
                    deliveries.push_back(std::move(delivery));
                }
                return deliveries;
            }
            if (pull_error_) {
                LinkError error = *pull_error_;
                pull_error_.reset();
                return std::unexpected(error);
            }
            if (!connected_) return std::unexpected(not_connected());
            if (next_subject_.empty()) {
                return std::unexpected(LinkError{LinkError::Kind::missing, "no consumer set up"});
            }
            const auto now = Clock::now();
            if (pull_open_ && now >= pull_lost_at_) pull_open_ = false;
            if (!pull_open_) {
                pull_open_ = true;
                pull_left_ = kPullBatch;
                pull_lost_at_ = now + kPullLost;
                const std::string frame =
                    nats::publish_op(next_subject_, reply_subject("p" + std::to_string(++pull_number_)), {},
                                     nats::next_request_json(kPullBatch, kPullExpires));
                lock.unlock();
                auto sent = send(frame);
                lock.lock();
                if (!sent) {
                    pull_open_ = false;
                    return std::unexpected(sent.error());
                }
                continue;
            }
            if (now >= deadline) return std::vector<Delivery>{};
            changed_.wait_until(lock, deadline);
        }
    }

    LinkResult<void> ack(std::uint64_t token) override {
        auto subject = take_ack_subject(token);
        if (!subject) return std::unexpected(unavailable("unknown message"));
        const std::string reply_token = expect_reply(*subject);
        if (auto sent = send(nats::publish_op(*subject, reply_subject(reply_token), {}, "+ACK")); !sent) {
            forget_reply(reply_token);
            return std::unexpected(sent.error());
        }
        auto reply = await_reply(reply_token, Clock::now() + kRequestWait, "the acknowledgement");
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    void nak(std::uint64_t token, std::chrono::milliseconds delay) override {
        if (auto subject = take_ack_subject(token)) (void)send(nats::publish_op(*subject, "", {}, nats::nak_body(delay)));
    }

    void term(std::uint64_t token) override {
        if (auto subject = take_ack_subject(token)) (void)send(nats::publish_op(*subject, "", {}, "+TERM"));
    }

    bool connected() override {
        std::lock_guard lock(mutex_);
        return connected_;
    }

private:
    struct Waiter {
        std::string subject;  // what the request was published to
        std::optional<LinkResult<nats::Message>> result;
    };

    // ------------------------------------------------------------ requests

    std::string reply_subject(const std::string& token) const { return inbox_ + "." + token; }

    /// Registers a reply we are about to ask for; its token names the reply subject.
    std::string expect_reply(const std::string& subject) {
        std::lock_guard lock(mutex_);
        std::string token = "r" + std::to_string(++reply_number_);
        replies_.emplace(token, Waiter{subject, std::nullopt});
        return token;
    }

    void forget_reply(const std::string& token) {
        std::lock_guard lock(mutex_);
        replies_.erase(token);
    }

    LinkResult<nats::Message> await_reply(const std::string& token, Clock::time_point deadline,
                                          const std::string& what) {
        std::unique_lock lock(mutex_);
        auto found = replies_.find(token);
        if (found == replies_.end()) return std::unexpected(unavailable("no reply to " + what));
        changed_.wait_until(lock, deadline, [&] { return found->second.result.has_value(); });
        std::optional<LinkResult<nats::Message>> result = std::move(found->second.result);
        replies_.erase(found);
        if (!result) {
            return std::unexpected(unavailable("no reply to " + what + " within " +
                                               std::to_string(std::chrono::seconds(kRequestWait).count()) + " s"));
        }
        return std::move(*result);
    }

    LinkResult<nats::Message> request(const std::string& subject, std::string_view body) {
        const std::string token = expect_reply(subject);
        if (auto sent = send(nats::publish_op(subject, reply_subject(token), {}, body)); !sent) {
            forget_reply(token);
            return std::unexpected(sent.error());
        }
        return await_reply(token, Clock::now() + kRequestWait, subject);
    }

    std::expected<std::string, ApiFailure> api_call(const std::string& subject, std::string_view body) {
        auto reply = request(subject, body);
        if (!reply) return std::unexpected(ApiFailure{reply.error()});
        if (reply->status == 503) {
            return std::unexpected(ApiFailure{unavailable("JetStream does not answer " + subject + " (no responders)")});
        }
        if (reply->status != 0) return std::unexpected(ApiFailure{unavailable(status_text(*reply))});
        if (auto error = nats::api_error(reply->payload)) {
            return std::unexpected(ApiFailure{{nats::kind_of(*error), nats::error_text(*error)}, error->err_code});
        }
        return std::move(reply->payload);
    }

    static std::string status_text(const nats::Message& message) {
        return "status " + std::to_string(message.status) +
               (message.description.empty() ? std::string() : " " + message.description);
    }

    std::optional<std::string> take_ack_subject(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        auto found = acks_.find(token);
        if (found == acks_.end()) return std::nullopt;
        std::string subject = std::move(found->second);
        acks_.erase(found);
        return subject;
    }

    std::string server_version() {
        std::lock_guard lock(mutex_);
        return info_.version;
    }

    /// Under mutex_.
    LinkError not_connected() const {
        return unavailable("not connected" + (last_error_.empty() ? std::string() : " (" + last_error_ + ")"));
    }

    /// Sends whole operations; a failure is the reader's to notice and mend.
    LinkResult<void> send(std::string_view bytes) {
        std::lock_guard lock(write_mutex_);
        if (!socket_.valid()) {
            std::lock_guard state(mutex_);
            return std::unexpected(not_connected());
        }
        if (auto sent = platform::send_all(socket_, bytes); !sent) return std::unexpected(unavailable(sent.error()));
        return {};
    }

    // -------------------------------------------------------- the reader

    // Reads and handles what the server sends, pings it, and connects again once
    // the connection is lost; until stopped.
    void run() {
        auto delay = std::chrono::milliseconds(kFirstReconnectDelay);
        std::size_t next_server = 0;
        bool first = true;
        while (!stopping()) {
            try {
                if (first) {
                    first = false;
                    handle_buffered();
                }
                run_once(delay, next_server);
            } catch (const std::exception& error) {
                // What the server sent can no longer be trusted to line up: start
                // over on a new connection, as after any other loss, after a pause.
                if (socket_.valid()) lose(std::string("reading from the server failed: ") + error.what());
                std::unique_lock lock(mutex_);
                last_error_ = std::string("reading from the server failed: ") + error.what();
                changed_.wait_for(lock, delay, [&] { return stop_; });
            }
        }
    }

    /// One step of the reader: a connection attempt, or one read and keep-alive.
    void run_once(std::chrono::milliseconds& delay, std::size_t& next_server) {
        if (!socket_.valid()) {
            const nats::ServerUrl& server = servers_[next_server];
            auto session = open_session(server, options_, inbox_);
            if (session) {
                install(std::move(*session));
                delay = kFirstReconnectDelay;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                last_error_ = server.text + ": " + session.error().text;
            }
            next_server = (next_server + 1) % servers_.size();
            // A pause after each round through the list, longer each time.
            if (next_server == 0) {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, delay, [&] { return stop_; });
                delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestReconnectDelay);
            }
            return;
        }
        read_some();
        keep_alive();
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    void install(Session session) {
        {
            std::lock_guard lock(write_mutex_);
            socket_ = std::move(session.socket);
        }
        reader_ = std::move(session.reader);
        {
            std::lock_guard lock(mutex_);
            info_ = std::move(session.info);
        }
        mark_connected();
        handle_buffered();
    }

    void mark_connected() {
        pings_out_ = 0;
        last_ping_ = Clock::now();
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
        }
        changed_.notify_all();
    }

    void read_some() {
        auto waited = platform::wait_readable(socket_, kReadWaitMs);
        if (waited == platform::WaitResult::timed_out) return;
        if (waited == platform::WaitResult::failed) return lose("waiting for the server failed");
        read_buffer_.resize(kReadChunk);
        auto got = platform::receive_some(socket_, read_buffer_.data(), read_buffer_.size());
        if (!got) return lose(got.error());
        if (*got == 0) return lose("the server closed the connection");
        reader_.feed(std::string_view(read_buffer_.data(), *got));
        handle_buffered();
    }

    void handle_buffered() {
        while (socket_.valid()) {
            auto op = reader_.next();
            if (!op) return lose("not NATS: " + op.error());
            if (!*op) return;
            handle(std::move(**op));
        }
    }

    void keep_alive() {
        if (!socket_.valid() || Clock::now() - last_ping_ < kPingInterval) return;
        if (pings_out_ >= kMaxPingsOut) return lose("the server did not answer its pings");
        ++pings_out_;
        last_ping_ = Clock::now();
        (void)send("PING\r\n");
    }

    void handle(nats::ServerOp op) {
        switch (op.kind) {
            case nats::ServerOp::Kind::ping: (void)send("PONG\r\n"); break;
            case nats::ServerOp::Kind::pong: pings_out_ = 0; break;
            case nats::ServerOp::Kind::ok: break;
            case nats::ServerOp::Kind::info:
                if (auto info = nats::parse_info(op.text)) {
                    std::lock_guard lock(mutex_);
                    info_.max_payload = info->max_payload;
                }
                break;
            case nats::ServerOp::Kind::err: server_error(op.text); break;
            case nats::ServerOp::Kind::msg: dispatch(std::move(op.message)); break;
        }
    }

    // Most errors end the connection (the server closes it, and the reader
    // reconnects); a permissions violation ends only the requests it concerns,
    // as refused: trying again will not help.
    void server_error(const std::string& text) {
        std::lock_guard lock(mutex_);
        last_error_ = text;
        if (!contains_word(text, "permissions violation")) return;
        const bool subscription = contains_word(text, "subscription");
        const std::string subject = quoted_subject(text);
        for (auto& [token, waiter] : replies_) {
            if (!waiter.result && (subscription || waiter.subject == subject)) {
                waiter.result = std::unexpected(refused(text));
            }
        }
        if (pull_open_ && (subscription || subject == next_subject_)) {
            pull_open_ = false;
            pull_error_ = refused(text);
        }
        changed_.notify_all();
    }

    // Replies and a pull request's status come to our inbox subject; a pulled
    // message keeps the subject it was published to and arrives on our inbox's
    // subscription all the same.
    void dispatch(nats::Message message) {
        if (message.sid != kInboxSid) return;
        std::lock_guard lock(mutex_);
        const bool to_inbox = message.subject.starts_with(inbox_ + ".");
        const std::string token = to_inbox ? message.subject.substr(inbox_.size() + 1) : std::string();
        if (!to_inbox || (token.starts_with("p") && message.status == 0)) {
            take_pulled(std::move(message));
        } else if (token.starts_with("p")) {
            end_pull(token, message);
        } else if (auto found = replies_.find(token); found != replies_.end()) {
            found->second.result = std::move(message);
        }
        changed_.notify_all();
    }

    /// Under mutex_. A message is kept whichever request brought it: it counts
    /// against the consumer until it is acknowledged.
    void take_pulled(nats::Message message) {
        if (message.reply.empty()) return;  // nothing to acknowledge it with
        ready_.push_back(std::move(message));
        if (pull_open_ && --pull_left_ == 0) pull_open_ = false;
    }

    /// Under mutex_. A status ends the current request only.
    void end_pull(const std::string& token, const nats::Message& message) {
        if (token != "p" + std::to_string(pull_number_) || message.status == 100) return;  // an old one's; a heartbeat
        pull_open_ = false;
        if (message.status == 404 || message.status == 408) return;  // nothing came in time
        const bool gone = message.status == 503 || contains_word(message.description, "deleted");
        pull_error_ = LinkError{gone ? LinkError::Kind::missing : LinkError::Kind::unavailable,
                                "pull request ended: " + status_text(message)};
    }

    void lose(const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
            last_error_ = why;
            for (auto& [token, waiter] : replies_) {
                if (!waiter.result) waiter.result = std::unexpected(unavailable("connection lost: " + why));
            }
            pull_open_ = false;
        }
        changed_.notify_all();
        // A writer blocked on a full send buffer returns once the socket is shut.
        (void)platform::shutdown_send(socket_);
        std::lock_guard lock(write_mutex_);
        socket_.close();
    }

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

}  // namespace

LinkResult<std::unique_ptr<NatsLink>> connect_plain_nats(const ConnectOptions& options) {
    if (options.creds || options.tls_ca) {
        return std::unexpected(refused("this client speaks neither TLS nor credentials files"));
    }
    auto servers = nats::parse_server_urls(options.url);
    if (!servers) return std::unexpected(refused("server URL " + options.url + ": " + servers.error()));
    for (const auto& server : *servers) {
        if (server.scheme != "nats") {
            return std::unexpected(refused("server URL " + server.text + ": this client speaks nats:// only"));
        }
    }
    const std::string inbox = new_inbox();
    LinkError last;
    for (const auto& server : *servers) {
        auto session = open_session(server, options, inbox);
        if (session) {
            return std::unique_ptr<NatsLink>(std::make_unique<PlainLink>(options, std::move(*servers), inbox,
                                                                         std::move(*session)));
        }
        last = session.error();
        if (last.kind == LinkError::Kind::refused) {
            last.text = options.url + (is_auth_error(last.text) ? " refused the credentials: " : ": ") + last.text;
            return std::unexpected(last);
        }
    }
    last.text = options.url + ": " + last.text;
    return std::unexpected(last);
}

}  // namespace qiv::relay

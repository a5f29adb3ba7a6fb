/*
 * Carries the traffic of one server connection between the calling threads and a reader thread. A
 * call registers a token, writes its request under write_mutex_ and sleeps on changed_; the reader
 * parses what arrives, hands it to the token's waiter or the pull queue, and wakes the sleepers. A
 * loss fails the waiting requests, and the reader then opens a new session with the same inbox.
 * Where both locks are held, write_mutex_ comes first, so code holding mutex_ must release it
 * before it sends.
 */
#include <algorithm>
#include <exception>
#include <utility>

#include "relay/nats/plain_link.h"
#include "relay/nats/jetstream.h"

namespace qiv::relay::plain {
namespace {

constexpr auto kPingInterval = 15s;
constexpr int kMaxPingsOut = 2;  // unanswered, when the next is due: the connection is dead
constexpr auto kFirstReconnectDelay = 250ms;
constexpr auto kLongestReconnectDelay = 15s;
constexpr int kReadWaitMs = 100;  // how often the reader looks at its stop flag and the pings
constexpr std::size_t kReadChunk = 64 * 1024;

/// The subject in quotes of "Permissions Violation for Publish to "x.y"".
std::string quoted_subject(std::string_view text) {
    auto first = text.find('"');
    auto last = text.rfind('"');
    if (first == std::string_view::npos || last <= first) return {};
    return std::string(text.substr(first + 1, last - first - 1));
}

}  // namespace

// Takes over a session whose handshake is done. The thread starts in the body because thread_ is
// declared before the mutexes and flags that run() uses.
PlainLink::PlainLink(ConnectOptions options, std::vector<nats::ServerUrl> servers, std::string inbox, Session session)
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

// stop_ changes under mutex_ so that a reader about to sleep in its back-off cannot miss the
// wake-up. The join lasts until the step in progress ends, which may be a whole connection
// attempt.
PlainLink::~PlainLink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Called before the request is written, so that even an instant answer finds its waiter. The "r"
// keeps these tokens ("r1", "r2") apart from the "p" tokens of pull requests.
std::string PlainLink::expect_reply(const std::string& subject) {
    std::lock_guard lock(mutex_);
    std::string token = "r" + std::to_string(++reply_number_);
    replies_.emplace(token, Waiter{subject, std::nullopt});
    return token;
}

void PlainLink::forget_reply(const std::string& token) {
    std::lock_guard lock(mutex_);
    replies_.erase(token);
}

LinkResult<nats::Message> PlainLink::await_reply(const std::string& token, Clock::time_point deadline,
                                      const std::string& what) {
    std::unique_lock lock(mutex_);
    auto found = replies_.find(token);
    if (found == replies_.end()) return std::unexpected(unavailable("no reply to " + what));
    // The iterator survives the unlocked wait because changes to other entries of a std::map leave
    // it valid. An answer already there is returned even past the deadline; without one the entry
    // is erased as well, and dispatch() drops a late reply.
    changed_.wait_until(lock, deadline, [&] { return found->second.result.has_value(); });
    std::optional<LinkResult<nats::Message>> result = std::move(found->second.result);
    replies_.erase(found);
    if (!result) {
        return std::unexpected(unavailable("no reply to " + what + " within " +
                                           std::to_string(std::chrono::seconds(kRequestWait).count()) + " s"));
    }
    return std::move(*result);
}

LinkError PlainLink::not_connected() const {
    return unavailable("not connected" + (last_error_.empty() ? std::string() : " (" + last_error_ + ")"));
}

LinkResult<void> PlainLink::send(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    if (!socket_.valid()) {
        std::lock_guard state(mutex_);
        return std::unexpected(not_connected());
    }
    if (auto sent = platform::send_all(socket_, bytes); !sent) return std::unexpected(unavailable(sent.error()));
    return {};
}

void PlainLink::run() {
    auto delay = std::chrono::milliseconds(kFirstReconnectDelay);
    std::size_t next_server = 0;
    bool first = true;
    while (!stopping()) {
        try {
            // Bytes that came along with the handshake sit in reader_, where waiting on the socket
            // would not reveal them.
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

void PlainLink::run_once(std::chrono::milliseconds& delay, std::size_t& next_server) {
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
        // Needs a list that is not empty. With three servers, failures at 0, 1 and 2 bring the
        // index back to 0 and the reader pauses: 250 ms, then 500 ms, 1 s and so on to 8 s, then
        // 15 s. After a success the index stays, so the next loss tries that server first.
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

bool PlainLink::stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

// connected_ turns true after the socket and the server info are in place, so a call that sees it
// finds both. reader_ needs no lock, being used by the reader thread alone.
void PlainLink::install(Session session) {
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

void PlainLink::mark_connected() {
    pings_out_ = 0;
    last_ping_ = Clock::now();
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    changed_.notify_all();
}

void PlainLink::read_some() {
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

void PlainLink::handle_buffered() {
    // An empty optional means an operation still incomplete, whose rest a later read brings. A
    // parse error ends the connection, because the start of the next operation is then unknown.
    while (socket_.valid()) {
        auto op = reader_.next();
        if (!op) return lose("not NATS: " + op.error());
        if (!*op) return;
        handle(std::move(**op));
    }
}

void PlainLink::keep_alive() {
    // With no PONG, pings go out about 15 s and 30 s after connecting, and at 45 s two are
    // unanswered and the connection is given up. One PONG clears the count.
    if (!socket_.valid() || Clock::now() - last_ping_ < kPingInterval) return;
    if (pings_out_ >= kMaxPingsOut) return lose("the server did not answer its pings");
    ++pings_out_;
    last_ping_ = Clock::now();
    (void)send("PING\r\n");
}

void PlainLink::handle(nats::ServerOp op) {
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

// The error names a subject but no reply token, so each unanswered request to that subject is
// refused. A subscription violation concerns the inbox, the one subscription made, without which
// no answer can arrive, so it refuses them all.
void PlainLink::server_error(const std::string& text) {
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

// With the inbox "_INBOX.abc", a reply to "_INBOX.abc.r7" has the token "r7" and goes to that
// waiter, while a status sent to "_INBOX.abc.p3" goes to end_pull().
void PlainLink::dispatch(nats::Message message) {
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

void PlainLink::take_pulled(nats::Message message) {
    if (message.reply.empty()) return;  // nothing to acknowledge it with
    ready_.push_back(std::move(message));
    // The count drops just while a request is open, so it cannot wrap below zero; at zero the
    // batch is used up and pull() asks anew.
    if (pull_open_ && --pull_left_ == 0) pull_open_ = false;
}

// Without the number check, the late end of request p3 would close p4, already open in its place.
// A 404 or 408 leaves no error, so pull() simply asks again; a 503 or a description such as
// "Consumer Deleted" becomes missing, another status unavailable.
void PlainLink::end_pull(const std::string& token, const nats::Message& message) {
    if (token != "p" + std::to_string(pull_number_) || message.status == 100) return;  // an old one's; a heartbeat
    pull_open_ = false;
    if (message.status == 404 || message.status == 408) return;  // nothing came in time
    const bool gone = message.status == 503 || contains_word(message.description, "deleted");
    pull_error_ = LinkError{gone ? LinkError::Kind::missing : LinkError::Kind::unavailable,
                            "pull request ended: " + status_text(message)};
}

// ready_ and acks_ stay: messages already received can still be pulled, and acknowledged over the
// next connection. mutex_ is released before write_mutex_ is taken, because send() takes them in
// the opposite order and the two could deadlock.
void PlainLink::lose(const std::string& why) {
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

}  // namespace qiv::relay::plain

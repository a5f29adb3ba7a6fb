/*
 * Connects to a NATS server through the C client library and wraps the connection as a NatsLink.
 * connect_nats opens the library, fills in the options, connects, and hands the connection and its
 * JetStream context to a ClientLink, which owns both until it is destroyed. ensure_stream must
 * succeed before pull can work, as it makes the subscription that pull reads. pull keeps each
 * library message under a token; ack, nak or term takes it out again and frees it. One mutex
 * guards the subscription, another the held messages, and library failures become LinkErrors
 * through error_of.
 */
#include "relay/nats/nats_client.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nats/nats.h>

namespace qiv::relay {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr std::int64_t kFirstReconnectDelayMs = 250;
constexpr std::int64_t kLongestReconnectDelayMs = 15000;
// Bounds the wait for a publish acknowledgement, and is also the JetStream context's default wait
// for its API requests.
constexpr std::int64_t kRequestWaitMs = 5000;
constexpr std::int64_t kNanosPerSecond = 1000000000;

/// The client library's words for a failure, with the detail it kept for this thread.
std::string status_text(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    natsStatus last = NATS_OK;
    const char* raw = nats_GetLastError(&last);
    std::string_view detail = raw != nullptr ? raw : "";
    // The library starts its detail with its own source position: "(conn.c:1905): ".
    if (detail.starts_with("(")) {
        // The 3 skips "): " itself, so "(conn.c:1905): broken pipe" becomes "broken pipe". Without
        // that closing mark the detail stays whole.
        if (auto end = detail.find("): "); end != std::string_view::npos) detail.remove_prefix(end + 3);
    }
    // The detail is added only when it says something the status text does not, so no message
    // repeats itself.
    if (!detail.empty() && text.find(detail) == std::string::npos) {
        text += " (";
        text += detail;
        text += ")";
    }
    return text;
}

// Sorts a failure by what the relay can do about it. The connection status is looked at first,
// then JetStream's own code; a plain NATS_NOT_FOUND counts as missing even without a code.
// Whatever is not listed here becomes unavailable, so an unknown failure is tried again rather
// than given up.
LinkError::Kind kind_of(natsStatus status, jsErrCode code) {
    switch (status) {
        case NATS_CONNECTION_AUTH_FAILED:
        case NATS_NOT_PERMITTED: return LinkError::Kind::refused;
        case NATS_MAX_PAYLOAD: return LinkError::Kind::rejected;
        default: break;
    }
    if (code == JSStreamNotFoundErr || code == JSConsumerNotFoundErr) return LinkError::Kind::missing;
    if (status == NATS_NOT_FOUND) return LinkError::Kind::missing;
    return LinkError::Kind::unavailable;
}

// Calls outside the JetStream API have no code to pass; the default 0 matches neither not-found
// code, so the status alone decides.
LinkError error_of(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
    return LinkError{kind_of(status, code), status_text(status)};
}

std::int64_t reconnect_delay(natsConnection*, int attempts, void*) {
    std::int64_t delay = kFirstReconnectDelayMs;
    // Doubles from the second attempt on: 250 ms, 500, 1000, up to 8000 at the sixth; the seventh
    // reaches 16000 and is cut to 15000. The loop stops once the limit is passed, so a high
    // attempt count cannot overflow the delay.
    for (int i = 1; i < attempts && delay < kLongestReconnectDelayMs; ++i) delay *= 2;
    return std::min(delay, kLongestReconnectDelayMs);
}

void open_library() {
    static std::once_flag once;
    // Runs once per process however many links are made; -1 leaves the library's lock spin count
    // at its default.
    std::call_once(once, [] { (void)nats_Open(-1); });
}

// Lets a unique_ptr free the options on each early return of connect_nats.
struct OptionsCloser {
    void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};

// Publishes go out one at a time (NatsLink::publish_all): the library keeps what
// is written while it reconnects and sends it once connected again, so with
// several in flight a message lost with the old connection could be republished
// behind a later one that the library replayed.
class ClientLink final : public NatsLink {
public:
    // Takes ownership of both pointers; the destructor frees them.
    ClientLink(natsConnection* connection, jsCtx* js) : connection_(connection), js_(js) {}
    ~ClientLink() override {
        // Messages still held are freed without an acknowledgement, so the server delivers them
        // again after the ack wait. The messages, the subscription and the context go before the
        // connection they came from. No lock is taken here: no other thread may still be inside a
        // call.
        for (auto& [token, message] : held_) natsMsg_Destroy(message);
        if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
        jsCtx_Destroy(js_);
        natsConnection_Destroy(connection_);
    }
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    // Looks up the stream, then the consumer, creating each only when it is not found, and last
    // binds a new pull subscription. It may be called again, for example after a missing error;
    // the old subscription is then replaced.
    LinkResult<void> ensure_stream(const StreamPlan& plan) override {
        jsErrCode code = static_cast<jsErrCode>(0);
        jsStreamInfo* stream = nullptr;
        natsStatus status = js_GetStreamInfo(&stream, js_, plan.stream.c_str(), nullptr, &code);
        if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            // The config only points at this array and at the plan's strings, so they must live
            // until js_AddStream returns.
            const char* subjects[] = {plan.subjects.c_str()};
            config.Name = plan.stream.c_str();
            config.Subjects = subjects;
            config.SubjectsLen = 1;
            config.Storage = js_FileStorage;
            // A message leaves the stream once its machine's relay has acknowledged it.
            config.Retention = js_WorkQueuePolicy;
            config.Duplicates = plan.duplicate_window.count() * kNanosPerSecond;
            // Clears the not-found code of the lookup, so that a failed create is judged by its
            // own code and not reported as missing.
            code = static_cast<jsErrCode>(0);
            status = js_AddStream(&stream, js_, &config, nullptr, &code);
            // Another relay may have created it meanwhile.
            if (code == JSStreamNameExistErr) status = NATS_OK;
        }
        // There is no info to free when the create failed or another relay had made the stream
        // first.
        if (stream != nullptr) jsStreamInfo_Destroy(stream);
        if (status != NATS_OK) return std::unexpected(error_of(status, code));

        jsConsumerInfo* consumer = nullptr;
        code = static_cast<jsErrCode>(0);
        status = js_GetConsumerInfo(&consumer, js_, plan.stream.c_str(), plan.durable.c_str(), nullptr, &code);
        if (status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
            jsConsumerConfig config;
            jsConsumerConfig_Init(&config);
            config.Durable = plan.durable.c_str();
            config.FilterSubject = plan.filter_subject.c_str();
            // The work-queue stream drops a message once it is acknowledged, so each message needs
            // an acknowledgement of its own.
            config.AckPolicy = js_AckExplicit;
            config.DeliverPolicy = js_DeliverAll;
            config.AckWait = plan.ack_wait.count() * kNanosPerSecond;
            // One message in flight: a redelivery after a crash comes before any
            // later message, so each sender's order holds.
            config.MaxAckPending = 1;
            code = static_cast<jsErrCode>(0);
            status = js_AddConsumer(&consumer, js_, plan.stream.c_str(), &config, nullptr, &code);
        }
        if (consumer != nullptr) jsConsumerInfo_Destroy(consumer);
        if (status != NATS_OK) return std::unexpected(error_of(status, code));

        // Taken only now, so a running pull is not held up by the server requests above. The swap
        // itself waits until a fetch in progress has ended, since that fetch uses the old
        // subscription.
        std::lock_guard lock(pull_mutex_);
        if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
        // If subscribing fails below, pull must find null here and not the subscription just
        // destroyed.
        subscription_ = nullptr;
        jsSubOptions bind;
        jsSubOptions_Init(&bind);
        // Naming the stream and the consumer binds to the consumer set up above, instead of having
        // the library create one with its own settings.
        bind.Stream = plan.stream.c_str();
        bind.Consumer = plan.durable.c_str();
        code = static_cast<jsErrCode>(0);
        status = js_PullSubscribe(&subscription_, js_, plan.filter_subject.c_str(), plan.durable.c_str(), nullptr,
                                  &bind, &code);
        if (status != NATS_OK) {
            subscription_ = nullptr;
            return std::unexpected(error_of(status, code));
        }
        return {};
    }

    // A failure does not prove the message was not stored: the acknowledgement may have been lost
    // after the server wrote it. Publishing again under the same id is then answered with true, as
    // long as the stream's duplicate window has not passed.
    LinkResult<bool> publish(const std::string& subject, const std::string& msg_id, std::string_view data) override {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = msg_id.c_str();
        options.MaxWait = kRequestWaitMs;
        jsPubAck* ack = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_Publish(&ack, js_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                                       &options, &code);
        if (status != NATS_OK) return std::unexpected(error_of(status, code));
        bool duplicate = ack != nullptr && ack->Duplicate;
        jsPubAck_Destroy(ack);
        return duplicate;
    }

    LinkResult<std::vector<Delivery>> pull(std::size_t max, std::chrono::milliseconds wait) override {
        // Held for the whole fetch, up to the full wait. ack, nak and term use only held_mutex_,
        // so they need not wait for it.
        std::lock_guard lock(pull_mutex_);
        if (subscription_ == nullptr) {
            return std::unexpected(LinkError{LinkError::Kind::missing, "no pull subscription"});
        }
        natsMsgList list{};
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = natsSubscription_Fetch(&list, subscription_, static_cast<int>(max), wait.count(), &code);
        // Nothing arriving in time is the normal idle case, not a failure of the link.
        if (status == NATS_TIMEOUT) return std::vector<Delivery>{};
        if (status != NATS_OK) return std::unexpected(error_of(status, code));
        std::vector<Delivery> deliveries;
        std::lock_guard held(held_mutex_);
        for (int i = 0; i < list.Count; ++i) {
            natsMsg* message = list.Msgs[i];
            list.Msgs[i] = nullptr;  // ours now; the list's destroy skips it
            Delivery delivery;
            // Counting up before use makes the first token 1, so the 0 of a default Delivery names
            // no message, and no token is used twice in a link's life.
            delivery.token = ++last_token_;
            delivery.data.assign(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
            // The data was copied, but the library message is still needed: the acknowledgement is
            // sent through it.
            held_.emplace(delivery.token, message);
            deliveries.push_back(std::move(delivery));
        }
        // Frees the list alone, since its entries were set to null above.
        natsMsgList_Destroy(&list);
        return deliveries;
    }

    LinkResult<void> ack(std::uint64_t token) override {
        // The token is spent here, whatever the server answers. A second ack with it gets "unknown
        // message"; after a failed one the message has to come back by redelivery, under a new
        // token.
        natsMsg* message = take(token);
        if (message == nullptr) return std::unexpected(LinkError{LinkError::Kind::unavailable, "unknown message"});
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = natsMsg_AckSync(message, nullptr, &code);
        natsMsg_Destroy(message);
        if (status != NATS_OK) return std::unexpected(error_of(status, code));
        return {};
    }

    void nak(std::uint64_t token, std::chrono::milliseconds delay) override {
        // An unknown or already used token is silently ignored. The delay goes in as milliseconds,
        // without the conversion the stream and consumer settings need.
        if (natsMsg* message = take(token)) {
            (void)natsMsg_NakWithDelay(message, delay.count(), nullptr);
            natsMsg_Destroy(message);
        }
    }

    void term(std::uint64_t token) override {
        if (natsMsg* message = take(token)) {
            (void)natsMsg_Term(message, nullptr);
            natsMsg_Destroy(message);
        }
    }

    LinkResult<std::vector<std::string>> consumer_names(const std::string& stream) override {
        jsConsumerNamesList* list = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus status = js_ConsumerNames(&list, js_, stream.c_str(), nullptr, &code);
        if (status != NATS_OK) return std::unexpected(error_of(status, code));
        std::vector<std::string> names;
        // Copies the names, because the list that holds them is freed right after.
        for (int i = 0; list != nullptr && i < list->Count; ++i) names.emplace_back(list->List[i]);
        jsConsumerNamesList_Destroy(list);
        return names;
    }

    // False while the library is reconnecting, although the link itself stays usable afterwards.
    bool connected() override { return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED; }

private:
    // Finds and removes under one lock, so when two threads settle the same token only one gets
    // the message. The caller then owns it and must destroy it; null means the token is not held.
    natsMsg* take(std::uint64_t token) {
        std::lock_guard lock(held_mutex_);
        auto found = held_.find(token);
        if (found == held_.end()) return nullptr;
        natsMsg* message = found->second;
        held_.erase(found);
        return message;
    }

    natsConnection* connection_;
    jsCtx* js_;
    // Guards subscription_. pull takes held_mutex_ while holding this one, so never lock them the
    // other way round.
    std::mutex pull_mutex_;
    natsSubscription* subscription_ = nullptr;
    std::mutex held_mutex_;
    // Messages pulled but not yet settled, by token; guarded by held_mutex_, as is last_token_.
    std::map<std::uint64_t, natsMsg*> held_;
    std::uint64_t last_token_ = 0;
};

}  // namespace

bool client_has_tls() { return true; }

LinkResult<std::unique_ptr<NatsLink>> connect_nats(const ConnectOptions& settings) {
    open_library();
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) return std::unexpected(error_of(NATS_NO_MEMORY));
    std::unique_ptr<natsOptions, OptionsCloser> options(raw);
    // A setting that cannot be used will not get better by waiting, so these failures are refused
    // whatever the status says.
    auto local_failure = [](natsStatus status, const std::string& what) {
        return std::unexpected(LinkError{LinkError::Kind::refused, what + ": " + status_text(status)});
    };
    natsStatus status = natsOptions_SetURL(raw, settings.url.c_str());
    if (status != NATS_OK) return local_failure(status, "server URL " + settings.url);
    (void)natsOptions_SetName(raw, settings.name.c_str());
    (void)natsOptions_SetTimeout(raw, kConnectTimeoutMs);
    (void)natsOptions_SetMaxReconnect(raw, -1);
    (void)natsOptions_SetCustomReconnectDelay(raw, reconnect_delay, nullptr);
    // A password without a user has no effect; a user without a password is sent with an empty
    // one.
    if (settings.user) {
        status = natsOptions_SetUserInfo(raw, settings.user->c_str(), settings.password.value_or("").c_str());
        if (status != NATS_OK) return local_failure(status, "user");
    }
    if (settings.creds) {
        // Null for the second file means the first holds both the JWT and the seed.
        status = natsOptions_SetUserCredentialsFromFiles(raw, settings.creds->string().c_str(), nullptr);
        if (status != NATS_OK) return local_failure(status, "credentials file " + settings.creds->string());
    }
    if (settings.tls_ca) {
        status = natsOptions_LoadCATrustedCertificates(raw, settings.tls_ca->string().c_str());
        if (status == NATS_OK) status = natsOptions_SetSecure(raw, true);
        if (status != NATS_OK) return local_failure(status, "CA file " + settings.tls_ca->string());
    }
    natsConnection* connection = nullptr;
    status = natsConnection_Connect(&connection, raw);
    if (status != NATS_OK) {
        LinkError error = error_of(status);
        error.text = (error.kind == LinkError::Kind::refused ? settings.url + " refused the credentials: "
                                                             : settings.url + ": ") +
                     error.text;
        return std::unexpected(error);
    }
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = kRequestWaitMs;
    if (settings.js_domain) js_options.Domain = settings.js_domain->c_str();
    jsCtx* js = nullptr;
    status = natsConnection_JetStream(&js, connection, &js_options);
    if (status != NATS_OK) {
        // No ClientLink owns the connection yet, so it has to be freed by hand.
        natsConnection_Destroy(connection);
        return std::unexpected(error_of(status));
    }
    return std::unique_ptr<NatsLink>(std::make_unique<ClientLink>(connection, js));
}

}  // namespace qiv::relay

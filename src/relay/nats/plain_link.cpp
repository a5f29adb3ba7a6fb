/*
 * Turns the relay's calls into JetStream requests over the connection, and the answers into
 * results. ensure_stream() has to succeed before pull() can ask for messages, since it sets the
 * subject they are requested from. pull() serves a queue that the reader thread fills and keeps a
 * request open on the server; a delivery's token then leads ack(), nak() or term() to the
 * message's reply subject, once. Publishes go out as one batch whose confirmations are collected
 * afterwards.
 */
#include "relay/nats/plain_link.h"

#include <algorithm>
#include <utility>

#include "relay/nats/jetstream.h"

namespace qiv::relay::plain {
namespace {

// A pull request stays open on the server for this many messages or this long,
// so that with one message in flight the next one follows its predecessor's
// acknowledgement without a request of its own.
constexpr std::size_t kPullBatch = 64;
constexpr auto kPullExpires = 20s;
constexpr auto kPullLost = kPullExpires + 5s;  // no end seen by then: the server forgot it

// JetStream recognises a message published twice by this header.
const std::string kMsgIdHeader = "Nats-Msg-Id";

}  // namespace

// Looks first and creates just what is missing; a stream or consumer that exists is used as found,
// without comparing it to the plan. A failure other than not found ends the setup.
LinkResult<void> PlainLink::ensure_stream(const StreamPlan& plan) {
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

    // pull() must now ask the consumer just set up, so the record of an open request is dropped;
    // messages already in ready_ stay.
    std::lock_guard lock(mutex_);
    next_subject_ = nats::next_message_subject(api_, plan.stream, plan.durable);
    pull_open_ = false;
    pull_error_.reset();
    return {};
}

LinkResult<std::vector<std::string>> PlainLink::consumer_names(const std::string& stream) {
    std::vector<std::string> names;
    // Page by page: the server gives at most 1024 names an answer.
    for (;;) {
        // The count so far is the offset of the next page: of 1500 names, the first request starts
        // at 0 and the second at 1024.
        auto reply = api_call(nats::consumer_names_subject(api_, stream), nats::names_request_json(names.size()));
        if (!reply) return std::unexpected(reply.error().error);
        auto page = nats::parse_consumer_names(*reply);
        if (!page) return std::unexpected(LinkError{nats::kind_of(page.error()), nats::error_text(page.error())});
        names.insert(names.end(), page->names.begin(), page->names.end());
        // An empty page ends the loop even below the total, or the same offset would be asked for
        // again without end.
        if (page->names.empty() || names.size() >= page->total) return names;
    }
}

LinkResult<bool> PlainLink::publish(const std::string& subject, const std::string& msg_id, std::string_view data) {
    return publish_all({Outgoing{subject, msg_id, std::string(data)}}).front();
}

// Gives one result per message, in the order given. Writing the batch at once and then collecting
// the confirmations costs about one round trip instead of one per message. An empty token marks a
// message that was not sent.
std::vector<LinkResult<bool>> PlainLink::publish_all(const std::vector<Outgoing>& messages) {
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
        // The server counts headers and data together: with a limit of 1000 bytes, 950 of data and
        // 60 of headers are rejected. Checked here because a server closes the connection on an
        // oversized message, which would fail the rest of the batch too.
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
        // How much got out is unknown, so each message in the frames reports the failure; sent
        // again under the same ID, one that did arrive can be recognised by JetStream.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (!tokens[i].empty()) {
                forget_reply(tokens[i]);
                results[i] = std::unexpected(sent.error());
            }
        }
        return results;
    }
    // One deadline for the whole batch: 5 s in total, not per message.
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

// Queued messages come first, so what arrived before a loss or an error is still delivered; then a
// stored error, returned once. A wait of zero still opens a request, and what it brings later is
// kept for the next call.
LinkResult<std::vector<Delivery>> PlainLink::pull(std::size_t max, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!ready_.empty()) {
            std::vector<Delivery> deliveries;
            while (!ready_.empty() && deliveries.size() < std::max<std::size_t>(max, 1)) {
                nats::Message& message = ready_.front();
                Delivery delivery{++last_token_, std::move(message.payload)};
                // The caller gets a number of our own; the reply subject it stands for stays in
                // acks_ until the message is settled.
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
            // Marked open before the lock is let go, so that a second caller does not send another
            // request and an end arriving during the send is not overwritten. send() has to run
            // unlocked, because it may take mutex_ itself.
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

// The reply subject makes the server confirm the acknowledgement. The token is used up even if
// that fails: a second try returns "unknown message", and the message needs a new delivery to be
// settled.
LinkResult<void> PlainLink::ack(std::uint64_t token) {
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

// Sent without a reply subject, as in term(): no confirmation is awaited, a failed send is
// ignored, and an unknown token does nothing.
void PlainLink::nak(std::uint64_t token, std::chrono::milliseconds delay) {
    if (auto subject = take_ack_subject(token)) (void)send(nats::publish_op(*subject, "", {}, nats::nak_body(delay)));
}

void PlainLink::term(std::uint64_t token) {
    if (auto subject = take_ack_subject(token)) (void)send(nats::publish_op(*subject, "", {}, "+TERM"));
}

bool PlainLink::connected() {
    std::lock_guard lock(mutex_);
    return connected_;
}

LinkResult<nats::Message> PlainLink::request(const std::string& subject, std::string_view body) {
    const std::string token = expect_reply(subject);
    if (auto sent = send(nats::publish_op(subject, reply_subject(token), {}, body)); !sent) {
        forget_reply(token);
        return std::unexpected(sent.error());
    }
    return await_reply(token, Clock::now() + kRequestWait, subject);
}

// Only an error in JetStream's own answer fills err_code; failures on the way leave it 0, so
// ensure_stream() does not take a lost connection for a missing stream.
std::expected<std::string, ApiFailure> PlainLink::api_call(const std::string& subject, std::string_view body) {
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

std::string PlainLink::status_text(const nats::Message& message) {
    return "status " + std::to_string(message.status) +
           (message.description.empty() ? std::string() : " " + message.description);
}

// Found and erased under one lock, so of two threads settling the same token just one gets the
// subject.
std::optional<std::string> PlainLink::take_ack_subject(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto found = acks_.find(token);
    if (found == acks_.end()) return std::nullopt;
    std::string subject = std::move(found->second);
    acks_.erase(found);
    return subject;
}

std::string PlainLink::server_version() {
    std::lock_guard lock(mutex_);
    return info_.version;
}

}  // namespace qiv::relay::plain

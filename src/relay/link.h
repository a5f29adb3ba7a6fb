// The relay's one view of NATS JetStream: publish with a message id, pull, and
// acknowledge. The relay's rules (outbox order, hand-off before acknowledgement)
// are written against this interface only, so they are tested with a fake; the
// real client lives in relay/nats/.
//
// An implementation may be called from two threads at once (the publisher and
// the puller); each call blocks until it has an answer or its time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::relay {

struct LinkError {
    enum class Kind {
        unavailable,  // no connection, a timeout, no JetStream answering: try again later
        refused,      // credentials or permissions: trying again will not help
        rejected,     // the server refuses this message for good (larger than its payload limit)
        missing,      // the stream or the consumer is gone: set them up again
    };
    Kind kind = Kind::unavailable;
    std::string text;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

/// What the relay needs on the server: one stream for every machine and a durable
/// pull consumer for this machine's subject.
struct StreamPlan {
    std::string stream;          // stream name
    std::string subjects;        // the stream's subjects (a wildcard over every machine)
    std::chrono::seconds duplicate_window{0};
    std::string durable;         // this machine's consumer
    std::string filter_subject;  // this machine's subject
    std::chrono::seconds ack_wait{0};
};

/// One message to publish under its message id.
struct Outgoing {
    std::string subject;
    std::string msg_id;
    std::string data;
};

/// One message pulled from the consumer; `token` names it to ack, nak or term.
struct Delivery {
    std::uint64_t token = 0;
    std::string data;
};

class NatsLink {
public:
    virtual ~NatsLink() = default;

    /// Creates the stream and the durable consumer when missing; existing ones are
    /// used as they are.
    virtual LinkResult<void> ensure_stream(const StreamPlan& plan) = 0;

    /// Publishes `data` under the message id and returns once the server has
    /// stored it: true when the server knew the id already (a duplicate it dropped).
    virtual LinkResult<bool> publish(const std::string& subject, const std::string& msg_id, std::string_view data) = 0;

    /// Publishes the messages in their order, each as publish does, and returns
    /// one result per message in the same order. A client may send them all
    /// before it waits for the first acknowledgement (the server stores them in
    /// the order sent, so it holds a prefix of them when the connection breaks),
    /// as long as it never sends one again by itself later: a replay after a
    /// reconnection could land behind a later message. Here one at a time: after
    /// the first failure that is not `rejected`, the rest are not sent and fail
    /// the same way.
    virtual std::vector<LinkResult<bool>> publish_all(const std::vector<Outgoing>& messages) {
        std::vector<LinkResult<bool>> results;
        results.reserve(messages.size());
        std::optional<LinkError> stopped;
        for (const Outgoing& message : messages) {
            if (stopped) {
                results.emplace_back(std::unexpected(*stopped));
                continue;
            }
            results.push_back(publish(message.subject, message.msg_id, message.data));
            if (!results.back() && results.back().error().kind != LinkError::Kind::rejected) {
                stopped = results.back().error();
            }
        }
        return results;
    }

    /// Up to `max` messages of this machine's consumer, waiting up to `wait` for
    /// the first; an empty list when none came.
    virtual LinkResult<std::vector<Delivery>> pull(std::size_t max, std::chrono::milliseconds wait) = 0;

    /// Acknowledges and waits for the server's confirmation.
    virtual LinkResult<void> ack(std::uint64_t token) = 0;
    /// Asks for a redelivery after `delay`; failures are ignored (the ack wait
    /// brings the message back anyway).
    virtual void nak(std::uint64_t token, std::chrono::milliseconds delay) = 0;
    /// Drops a message that can never be delivered.
    virtual void term(std::uint64_t token) = 0;

    /// The names of the stream's consumers (a relay's for each machine). A client
    /// that cannot list them says unavailable.
    virtual LinkResult<std::vector<std::string>> consumer_names(const std::string& stream) {
        static_cast<void>(stream);
        return std::unexpected(LinkError{LinkError::Kind::unavailable, "this client lists no consumers"});
    }

    /// True while a connection to a server is up.
    virtual bool connected() = 0;
};

}  // namespace qiv::relay

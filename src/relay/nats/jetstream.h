// The JetStream API as the relay uses it, in JSON over NATS request and reply:
// the subjects, the request bodies, and what the replies mean. Servers from 2.9
// on are spoken to (Debian 12 ships 2.9.10).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/link.h"

namespace qiv::relay::nats {

/// The error member of an API reply: its HTTP-like code, JetStream's own code
/// (10059: stream not found, 10014: consumer not found, ...) and its words.
struct ApiError {
    int code = 0;
    int err_code = 0;
    std::string description;
};

inline constexpr int kStreamNotFound = 10059;
inline constexpr int kStreamNameInUse = 10058;
inline constexpr int kConsumerNotFound = 10014;

/// Where the API answers: "$JS.API", or "$JS.<domain>.API" for the JetStream of
/// a domain (how a hub's JetStream is reached through a leaf node).
std::string api_prefix(std::string_view domain);

/// The API's subjects under a prefix from api_prefix.
std::string stream_info_subject(std::string_view prefix, std::string_view stream);
std::string stream_create_subject(std::string_view prefix, std::string_view stream);
std::string consumer_info_subject(std::string_view prefix, std::string_view stream, std::string_view consumer);
/// CONSUMER.CREATE from 2.9 on; DURABLE.CREATE before, which later servers still take.
std::string consumer_create_subject(std::string_view prefix, std::string_view stream, std::string_view consumer,
                                    std::string_view version);
std::string next_message_subject(std::string_view prefix, std::string_view stream, std::string_view consumer);

std::string consumer_names_subject(std::string_view prefix, std::string_view stream);

/// One page of consumer names: the names, and the total the server has.
struct NamesPage {
    std::vector<std::string> names;
    std::size_t total = 0;
};
/// The request for the page that starts at `offset`, and its reply.
std::string names_request_json(std::size_t offset);
std::expected<NamesPage, ApiError> parse_consumer_names(std::string_view reply);

/// The stream of the plan: file storage, work-queue retention (a message leaves
/// once its machine's relay acknowledged it), the plan's duplicate window.
std::string stream_config_json(const StreamPlan& plan);

/// The durable pull consumer of the plan: explicit acknowledgement, everything
/// from the start, one message in flight (a redelivery after a crash comes before
/// any later message, so each sender's order holds).
std::string consumer_config_json(const StreamPlan& plan);

/// A pull request: up to `batch` messages, the request ending after `expires`.
std::string next_request_json(std::size_t batch, std::chrono::milliseconds expires);

/// Nothing for a reply without an error member; a reply that is not a JSON
/// object is an error of its own ("unreadable reply").
std::optional<ApiError> api_error(std::string_view reply);

/// What a JetStream error means to the relay: missing for a stream or consumer
/// not found, unavailable otherwise (the server may answer differently later).
LinkError::Kind kind_of(const ApiError& error);

/// "stream not found (10059)".
std::string error_text(const ApiError& error);

/// The server's acknowledgement of a publish: true when it knew the message id
/// already (a duplicate it dropped).
std::expected<bool, ApiError> parse_pub_ack(std::string_view reply);

/// The body of an acknowledgement that asks for a redelivery after `delay`.
std::string nak_body(std::chrono::milliseconds delay);

}  // namespace qiv::relay::nats

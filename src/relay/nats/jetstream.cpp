/*
 * Builds the subjects and JSON bodies of JetStream API requests and turns replies into values or
 * errors, with no state and no network traffic of its own. A caller takes a prefix from
 * api_prefix, passes it to a subject function and sends the matching body. Both reply parsers ask
 * api_error first, so an error reply or unreadable text comes back as an ApiError, which kind_of
 * and error_text put into the relay's terms. Durations are written in nanoseconds, the unit
 * JetStream uses in JSON.
 */
#include "relay/nats/jetstream.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "relay/nats/protocol.h"

namespace qiv::relay::nats {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Parses without exceptions: broken JSON and valid JSON that is not an object both become null, so
// callers have one case to test.
Json parse_object(std::string_view reply) {
    auto json = Json::parse(reply, nullptr, false);
    return json.is_object() ? json : Json();
}

}  // namespace

// An empty domain gives "$JS.API"; the domain "hub" gives "$JS.hub.API".
std::string api_prefix(std::string_view domain) {
    return domain.empty() ? std::string("$JS.API") : "$JS." + std::string(domain) + ".API";
}

std::string stream_info_subject(std::string_view prefix, std::string_view stream) {
    return std::string(prefix) + ".STREAM.INFO." + std::string(stream);
}

std::string stream_create_subject(std::string_view prefix, std::string_view stream) {
    return std::string(prefix) + ".STREAM.CREATE." + std::string(stream);
}

std::string consumer_info_subject(std::string_view prefix, std::string_view stream, std::string_view consumer) {
    return std::string(prefix) + ".CONSUMER.INFO." + std::string(stream) + "." + std::string(consumer);
}

std::string consumer_create_subject(std::string_view prefix, std::string_view stream, std::string_view consumer,
                                    std::string_view version) {
    return std::string(prefix) + (version_at_least(version, 2, 9) ? ".CONSUMER.CREATE." : ".CONSUMER.DURABLE.CREATE.") +
           std::string(stream) + "." + std::string(consumer);
}

std::string next_message_subject(std::string_view prefix, std::string_view stream, std::string_view consumer) {
    return std::string(prefix) + ".CONSUMER.MSG.NEXT." + std::string(stream) + "." + std::string(consumer);
}

std::string consumer_names_subject(std::string_view prefix, std::string_view stream) {
    return std::string(prefix) + ".CONSUMER.NAMES." + std::string(stream);
}

std::string names_request_json(std::size_t offset) { return Json{{"offset", offset}}.dump(); }

// The total is the server's count, not this page's: 256 names with a total of 300 means another
// request at offset 256. Entries that are not strings are skipped, and a missing total stays 0.
std::expected<NamesPage, ApiError> parse_consumer_names(std::string_view reply) {
    if (auto error = api_error(reply)) return std::unexpected(*error);
    Json json = parse_object(reply);
    NamesPage page;
    // A stream without consumers answers "consumers": null.
    if (auto names = json.find("consumers"); names != json.end() && names->is_array()) {
        for (const auto& name : *names) {
            if (name.is_string()) page.names.push_back(name.get<std::string>());
        }
    }
    if (auto total = json.find("total"); total != json.end() && total->is_number_unsigned()) {
        page.total = total->get<std::size_t>();
    }
    return page;
}

// A window of 120 seconds is sent as 120000000000. The plan's one subject is wrapped in an array
// because the server expects a list.
std::string stream_config_json(const StreamPlan& plan) {
    return Json{{"name", plan.stream},
                {"subjects", Json::array({plan.subjects})},
                {"retention", "workqueue"},
                {"storage", "file"},
                {"duplicate_window", plan.duplicate_window.count() * kNanosPerSecond}}
        .dump();
}

std::string consumer_config_json(const StreamPlan& plan) {
    // The stream name is in the request's subject as well, and the two must agree.
    return Json{{"stream_name", plan.stream},
                {"config",
                 {{"durable_name", plan.durable},
                  {"filter_subject", plan.filter_subject},
                  {"deliver_policy", "all"},
                  {"ack_policy", "explicit"},
                  {"ack_wait", plan.ack_wait.count() * kNanosPerSecond},
                  {"max_ack_pending", 1}}}}
        .dump();
}

std::string next_request_json(std::size_t batch, std::chrono::milliseconds expires) {
    return Json{{"batch", batch}, {"expires", expires.count() * kNanosPerMilli}}.dump();
}

std::optional<ApiError> api_error(std::string_view reply) {
    Json json = parse_object(reply);
    if (json.is_null()) return ApiError{0, 0, "unreadable reply"};
    auto error = json.find("error");
    if (error == json.end()) return std::nullopt;
    ApiError out;
    // An error member that is not an object still counts as an error: both codes stay 0 and the
    // general text below is used, which kind_of reads as unavailable.
    if (error->is_object()) {
        auto number = [&](const char* name) {
            auto it = error->find(name);
            return it != error->end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        out.code = number("code");
        out.err_code = number("err_code");
        if (auto it = error->find("description"); it != error->end() && it->is_string()) {
            out.description = it->get<std::string>();
        }
    }
    if (out.description.empty()) out.description = "JetStream error";
    return out;
}

LinkError::Kind kind_of(const ApiError& error) {
    return error.err_code == kStreamNotFound || error.err_code == kConsumerNotFound ? LinkError::Kind::missing
                                                                                     : LinkError::Kind::unavailable;
}

std::string error_text(const ApiError& error) {
    return error.err_code == 0 ? error.description : error.description + " (" + std::to_string(error.err_code) + ")";
}

std::expected<bool, ApiError> parse_pub_ack(std::string_view reply) {
    if (auto error = api_error(reply)) return std::unexpected(*error);
    Json json = parse_object(reply);
    auto stream = json.find("stream");
    // A real acknowledgement names the stream that stored the message; without that name the reply
    // must not count as a publish.
    if (stream == json.end() || !stream->is_string()) return std::unexpected(ApiError{0, 0, "unreadable reply"});
    auto duplicate = json.find("duplicate");
    // The server leaves this member out for a new message, so a missing one means false.
    return duplicate != json.end() && duplicate->is_boolean() && duplicate->get<bool>();
}

std::string nak_body(std::chrono::milliseconds delay) {
    // Zero or less asks for redelivery at once, without a JSON part; 1500 ms gives -NAK
    // {"delay":1500000000}.
    if (delay.count() <= 0) return "-NAK";
    return "-NAK " + Json{{"delay", delay.count() * kNanosPerMilli}}.dump();
}

}  // namespace qiv::relay::nats

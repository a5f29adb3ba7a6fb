/*
 * Turns machine names, outbox rows and server lists into the strings the relay uses with NATS, and
 * reads some of them back. One reversible escape underlies subjects, consumer names and message
 * ids, so changing it changes all three at once and breaks the match with names already on a
 * server. The questions about server lists share one parser and differ only in what they ask of
 * each scheme and host. Envelopes are JSON objects, written and read by a matching pair of
 * functions. Nothing here keeps state between calls.
 */
#include "relay/relay.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "perch/naming.h"
#include "platform/platform.h"

// What the relay calls things on the wire: the machine's subject, whether a
// server list stays on this machine or is encrypted, the stream's plan and the
// envelope a message travels in.

namespace qiv::relay {
namespace {

using Json = nlohmann::ordered_json;

// High half first, in upper case: '.' (0x2E) becomes "_2E". hex_value reads back exactly this
// form.
std::string hex_byte(unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    return {'_', kHex[byte >> 4], kHex[byte & 0xF]};
}

// '_' is left out because it starts an escape; it becomes "_5F" itself, so a token can be read
// back in only one way. '.' is left out because it separates the tokens of a NATS subject.
bool token_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// A YRN_MACHINE that is set but not valid is an error; it does not fall back to the host name.
std::expected<std::string, std::string> machine_name() {
    if (auto named = platform::env_get("YRN_MACHINE"); named && !named->empty()) {
        if (auto valid = validate_machine_name(*named); !valid) return std::unexpected("YRN_MACHINE: " + valid.error());
        return *named;
    }
    auto host = platform::host_name();
    if (!host) return std::unexpected(std::string("the host name cannot be read; set YRN_MACHINE"));
    if (auto valid = validate_machine_name(*host); !valid) {
        return std::unexpected("the host name is no machine name (" + valid.error() + "); set YRN_MACHINE");
    }
    return *host;
}

std::string subject_token(std::string_view machine) {
    std::string token;
    for (unsigned char c : machine) {
        if (token_safe(c)) {
            token.push_back(static_cast<char>(c));
        } else {
            token += hex_byte(c);
        }
    }
    return token;
}

std::string machine_subject(std::string_view machine) {
    return std::string(kSubjectRoot) + "." + subject_token(machine);
}

namespace {

/// Each server of a comma-separated list, as (scheme, host).
std::vector<std::pair<std::string, std::string>> servers_of(std::string_view urls) {
    // There is at least one entry: an empty list, or a trailing comma, gives an entry with an
    // empty host. So the all_of checks below never pass for want of servers.
    std::vector<std::pair<std::string, std::string>> servers;
    std::size_t start = 0;
    while (start <= urls.size()) {
        std::size_t end = urls.find(',', start);
        if (end == std::string_view::npos) end = urls.size();
        std::string_view url = urls.substr(start, end - start);
        while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
        while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
        std::string scheme;
        if (auto mark = url.find("://"); mark != std::string_view::npos) {
            scheme = std::string(url.substr(0, mark));
            url.remove_prefix(mark + 3);
        }
        url = url.substr(0, url.find('/'));
        // The last '@' ends the user info, so an earlier one stays part of it.
        if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
        std::string host;
        // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:4222" gives
        // "::1". Without brackets the host ends at the first colon, and a bare "::1" gives an
        // empty host.
        if (url.starts_with("[")) {
            host = std::string(url.substr(1, url.find(']') - 1));
        } else {
            host = std::string(url.substr(0, url.find(':')));
        }
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        servers.emplace_back(std::move(scheme), std::move(host));
        start = end + 1;
    }
    return servers;
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal numbers
    if (!host.starts_with("127.")) return false;
    // Accepting only digits and dots keeps out a DNS name that merely starts alike, such as
    // 127.example.com.
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

}  // namespace

bool url_is_loopback(std::string_view urls) {
    auto servers = servers_of(urls);
    return std::all_of(servers.begin(), servers.end(), [](const auto& server) { return loopback_host(server.second); });
}

bool url_is_tls(std::string_view urls) {
    auto servers = servers_of(urls);
    return std::all_of(servers.begin(), servers.end(), [](const auto& server) { return server.first == "tls"; });
}

// Reports the first server in list order that will not do.
std::optional<std::string> unusable_server(std::string_view urls) {
    for (const auto& [scheme, host] : servers_of(urls)) {
        // No scheme: nats://, as the clients read a bare "host:port".
        if (!scheme.empty() && scheme != "nats" && scheme != "tls") {
            return "the relay speaks nats:// and tls:// only, not " + scheme + "://";
        }
        if (host.empty()) return "a server with no host in '" + std::string(urls) + "'";
    }
    return std::nullopt;
}

namespace {

// Must stay the same as the prefix stream_plan puts in `durable`, or the consumers of other relays
// are no longer recognised as machines.
constexpr std::string_view kConsumerPrefix = "qiv-relay-";

// Lower-case digits give -1, since hex_byte never writes them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Undoes the escapes, then encodes the result again and compares. "qiv-relay-my_2Ehost" gives
// "my.host"; "qiv-relay-_41" decodes to "A", whose token is "A" and not "_41", so it is refused.
std::optional<std::string> machine_of_consumer(std::string_view consumer) {
    if (!consumer.starts_with(kConsumerPrefix)) return std::nullopt;
    std::string_view token = consumer.substr(kConsumerPrefix.size());
    std::string machine;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (token_safe(c)) {
            machine.push_back(token[i]);
            continue;
        }
        // Both digits must lie within the token: in "ab_2" the '_' is at 2 and 2 + 2 reaches the
        // size 4, so it is refused.
        if (c != '_' || i + 2 >= token.size()) return std::nullopt;
        const int high = hex_value(token[i + 1]);
        const int low = hex_value(token[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        machine.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step skips the '_'.
        i += 2;
    }
    // Only a token subject_token gives: every byte it could keep, it kept.
    if (machine.empty() || subject_token(machine) != token || !validate_machine_name(machine)) return std::nullopt;
    return machine;
}

StreamPlan stream_plan(std::string_view machine) {
    StreamPlan plan;
    plan.stream = std::string(kStreamName);
    // ">" takes in every subject below the root, so one stream holds the messages for all
    // machines; the filter subject narrows this consumer to its own.
    plan.subjects = std::string(kSubjectRoot) + ".>";
    plan.duplicate_window = kDuplicateWindow;
    plan.durable = "qiv-relay-" + subject_token(machine);
    plan.filter_subject = machine_subject(machine);
    plan.ack_wait = kAckWait;
    return plan;
}

// Row 7 created at second 1000 on "box-1" gives "qiv-box-1-1000-7". It uses only stored values,
// never the current time, or a republish would get a new id and pass the duplicate window.
std::string message_id(std::string_view machine, const OutboxRow& row) {
    return "qiv-" + subject_token(machine) + "-" + std::to_string(row.created_at) + "-" + std::to_string(row.id);
}

std::string encode_envelope(const Envelope& envelope) {
    Json json{{"to", envelope.to}, {"from", envelope.from}, {"body", envelope.body}};
    if (!envelope.id.empty()) json["id"] = envelope.id;
    // dump throws when a string is not valid UTF-8, so a caller must be ready for an exception
    // here.
    return json.dump();
}

std::optional<Envelope> decode_envelope(std::string_view data) {
    // With exceptions switched off, a malformed payload comes back as a discarded value instead of
    // throwing.
    auto json = Json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Envelope envelope;
    for (auto [key, out] : {std::pair{"to", &envelope.to}, std::pair{"from", &envelope.from},
                            std::pair{"body", &envelope.body}}) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        *out = it->get<std::string>();
    }
    // A missing id leaves the field empty, but one of another type refuses the whole envelope.
    // Other unknown members are ignored.
    if (auto id = json.find("id"); id != json.end()) {
        if (!id->is_string()) return std::nullopt;
        envelope.id = id->get<std::string>();
    }
    return envelope;
}

}  // namespace qiv::relay

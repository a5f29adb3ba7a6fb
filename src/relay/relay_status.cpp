/*
 * Converts RelayStatus to JSON text and back, and reads it from the status file. Reading is strict
 * about machine, server, pid and state, without which there is no status at all. The other fields
 * keep their defaults when missing or of the wrong type, so files with fewer fields still parse.
 */
#include "relay/relay_status.h"

#include <nlohmann/json.hpp>

#include "perch/home.h"

namespace qiv::relay {
namespace {

using Json = nlohmann::ordered_json;

// The parser finds a state by comparing its text with each entry here. A state missing from this
// list would be written but make the whole file unreadable.
constexpr ConnectionState kStates[] = {ConnectionState::connecting, ConnectionState::connected,
                                       ConnectionState::disconnected, ConnectionState::stopped};

}  // namespace

std::string connection_state_text(ConnectionState state) {
    switch (state) {
        case ConnectionState::connecting: return "connecting";
        case ConnectionState::connected: return "connected";
        case ConnectionState::disconnected: return "disconnected";
        case ConnectionState::stopped: break;
    }
    return "stopped";
}

std::filesystem::path relay_status_path(const std::filesystem::path& home) { return home / "relay" / "status.json"; }

std::string relay_status_json(const RelayStatus& status) {
    Json json{{"machine", status.machine},
              {"server", status.server},
              {"pid", status.pid},
              {"state", connection_state_text(status.state)},
              {"since", status.since},
              {"published", status.published},
              {"delivered", status.delivered},
              {"last_error", status.last_error},
              {"last_error_at", status.last_error_at}};
    Json held = Json::array();
    for (const HeldRow& row : status.held) {
        held.push_back(Json{{"row", row.row}, {"created_at", row.created_at}, {"target", row.target},
                            {"reason", row.reason}});
    }
    json["held"] = std::move(held);
    // The key is left out while the list is unset, so a reader can tell "not asked yet" from an
    // empty list.
    if (status.machines) json["machines"] = *status.machines;
    // Error texts can hold bytes that aren't valid UTF-8. The replace handler writes U+FFFD for
    // them, where the default one would throw.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<RelayStatus> parse_relay_status(std::string_view text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into nothing.
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    RelayStatus status;
    // Leaves out untouched when it returns false. Required fields test the result; optional ones
    // ignore it and so keep their default.
    auto text_of = [&](const char* key, std::string& out) {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto count_of = [&](const char* key, std::int64_t& out) {
        auto it = json.find(key);
        // A number written as 3.0 is a float to the parser and is refused here.
        if (it == json.end() || !it->is_number_integer()) return false;
        out = it->get<std::int64_t>();
        return true;
    };
    std::string state;
    std::int64_t pid = 0;
    // The pid is read as 64 bits and checked before it is narrowed: 4294967296 would otherwise
    // turn into 0.
    if (!text_of("machine", status.machine) || !text_of("server", status.server) || !text_of("state", state) ||
        !count_of("pid", pid) || pid < 0 || pid > static_cast<std::int64_t>(UINT32_MAX)) {
        return std::nullopt;
    }
    status.pid = static_cast<std::uint32_t>(pid);
    bool known = false;
    for (ConnectionState candidate : kStates) {
        if (connection_state_text(candidate) == state) {
            status.state = candidate;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    text_of("since", status.since);
    count_of("published", status.published);
    count_of("delivered", status.delivered);
    text_of("last_error", status.last_error);
    text_of("last_error_at", status.last_error_at);
    // Written by this release on: a file without it holds nothing back.
    if (auto held = json.find("held"); held != json.end() && held->is_array()) {
        for (const auto& entry : *held) {
            // A malformed entry is skipped by itself and the rest are kept. An entry counts only
            // with all four of its fields.
            if (!entry.is_object()) continue;
            HeldRow row;
            auto number = [&](const char* key, std::int64_t& out) {
                auto it = entry.find(key);
                if (it == entry.end() || !it->is_number_integer()) return false;
                out = it->get<std::int64_t>();
                return true;
            };
            auto text = [&](const char* key, std::string& out) {
                auto it = entry.find(key);
                if (it == entry.end() || !it->is_string()) return false;
                out = it->get<std::string>();
                return true;
            };
            if (number("row", row.row) && number("created_at", row.created_at) && text("target", row.target) &&
                text("reason", row.reason)) {
                status.held.push_back(std::move(row));
            }
        }
    }
    if (auto machines = json.find("machines"); machines != json.end() && machines->is_array()) {
        // Set before the loop, so an empty array gives an empty list and not an unset one. Entries
        // keep the file's order; nothing sorts them here.
        status.machines.emplace();
        for (const auto& entry : *machines) {
            if (entry.is_string()) status.machines->push_back(entry.get<std::string>());
        }
    }
    return status;
}

// A missing file, a failed read and text that doesn't parse all give the same empty result.
std::optional<RelayStatus> read_relay_status(const std::filesystem::path& home) {
    const auto path = relay_status_path(home);
    if (!path_exists(path)) return std::nullopt;
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return parse_relay_status(*text);
}

}  // namespace qiv::relay

// The relay's status file, home/relay/status.json: written by the running relay,
// read by `qiv status`. It only advertises: a missing or unreadable file means
// "no relay has run here".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qiv::relay {

enum class ConnectionState { connecting, connected, disconnected, stopped };

/// "connecting", "connected", "disconnected", "stopped".
std::string connection_state_text(ConnectionState state);

/// An outbox row the relay holds back for good, and why. The row id with its
/// creation second names the row (a recreated outbox reuses ids).
struct HeldRow {
    std::int64_t row = 0;
    std::int64_t created_at = 0;
    std::string target;  // MACHINE:PERCH as the row names it
    std::string reason;
    bool operator==(const HeldRow&) const = default;
};

struct RelayStatus {
    std::string machine;
    std::string server;
    std::uint32_t pid = 0;
    ConnectionState state = ConnectionState::connecting;
    std::string since;  // ISO 8601 with offset: the last state change
    std::int64_t published = 0;
    std::int64_t delivered = 0;
    std::string last_error;     // empty: none
    std::string last_error_at;  // ISO 8601 with offset
    std::vector<HeldRow> held;  // oldest first
    /// The machines this relay knows to exist, sorted: those whose relay has a
    /// consumer on the server, and those a message came from. Nothing until it
    /// has asked the server.
    std::optional<std::vector<std::string>> machines;
    bool operator==(const RelayStatus&) const = default;
};

/// relay_dir()/status.json, creating nothing.
std::filesystem::path relay_status_path(const std::filesystem::path& home);

std::string relay_status_json(const RelayStatus& status);
std::optional<RelayStatus> parse_relay_status(std::string_view text);

/// The status file under `home`, or nothing when there is none or it is unreadable.
std::optional<RelayStatus> read_relay_status(const std::filesystem::path& home);

}  // namespace qiv::relay

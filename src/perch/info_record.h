// The perch metadata record (info.json): its typed form, its compact text, the
// reading rules, and the values a listener records (host pid, session id).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/platform.h"

namespace qiv {

enum class PerchState { listener, capsule, live, psyche, spine, touch, working };

std::string_view perch_state_text(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view text);

/// A process id, or a text mark such as "BUSY" in its place.
using PidValue = std::variant<std::uint32_t, std::string>;

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;
    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct InfoJson {
    std::string qiv_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;
    bool operator==(const InfoJson&) const = default;
};

InfoJson new_info_json(std::string_view id, std::string_view mode, std::uint32_t pid, std::string_view session_id,
                       PerchState state, std::optional<std::uint32_t> host_pid, std::optional<std::string> cwd);

/// Compact one-line JSON, members in record order, absent members left out.
std::expected<std::string, std::string> info_json_to_text(const InfoJson& record);

/// The typed reading rules (required members, no duplicate keys, ...); the error
/// text says what did not match.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);

/// Nearest ancestor (up to ten generations) whose executable name starts with
/// "claude" in any case, else the immediate parent, else nothing.
std::optional<std::uint32_t> find_host_pid();
/// The same walk over a given process table, starting at `self`.
std::optional<std::uint32_t> find_host_pid_in(const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t self);

/// "<nanoseconds since the epoch>-<pid>"; throws "System clock before UNIX epoch".
std::string default_session_id();

/// A JSON integer from 0 to 4294967295 as a process id; nothing for any other value
/// (a text mark such as "BUSY", a negative or a wider number).
std::optional<std::uint32_t> pid_number(const nlohmann::ordered_json& value);

/// The non-negative integer "pid" of dir/info.json read as generic JSON (low 32 bits).
std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& perch_dir);

bool process_alive(std::uint32_t pid);

}  // namespace qiv

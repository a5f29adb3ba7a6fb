// Perch naming: the class of a perch id by its suffix, the parent of a nested id,
// the perch directory every id-based operation uses, and the check that an id can
// safely be one path component.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv {

enum class PerchKind { Worker, Psyche, Spine, Touch, Self_ };

/// "Worker", "Psyche", "Spine", "Touch", "Self_".
std::string_view perch_kind_name(PerchKind kind);

PerchKind perch_kind(std::string_view id);
std::optional<std::string> derive_parent(std::string_view id, PerchKind kind);

/// The perch directory: nested under the parent for Worker and Psyche ids, flat
/// otherwise. Creates nothing (except the qivery directory, through ensure_qivery_dir()).
std::filesystem::path perch_path(std::string_view id, const std::optional<std::string>& parent = std::nullopt);
/// The same inside a given qivery directory, creating nothing at all: every path
/// of a perch found by its id (and by nothing else) is this one.
std::filesystem::path perch_path_in(const std::filesystem::path& qivery, std::string_view id,
                                    const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path perch_info_json_path(std::string_view id, const std::optional<std::string>& parent = std::nullopt);
std::filesystem::path perch_ready_path(std::string_view id, const std::optional<std::string>& parent = std::nullopt);

/// Longest perch id in bytes of UTF-8. An id is one path component (and a pulse
/// file name with ".json" added), and file systems stop at 255 bytes per name.
inline constexpr std::size_t kMaxPerchIdBytes = 200;

/// Perch ids become path components. Refuses an id that is empty, longer than
/// kMaxPerchIdBytes, "." or "..", or holds "/", "\", ":", NUL or another control
/// character (C0, DEL, C1), with the text "invalid perch id '<id>': <reason>"
/// (controls shown as escapes, a too-long id shown cut).
std::expected<void, std::string> validate_perch_id(std::string_view id);

/// Longest machine name in bytes: it names a NATS subject token and a durable
/// consumer on the server, where a whole perch id would be too long.
inline constexpr std::size_t kMaxMachineNameBytes = 64;

/// A machine name follows the perch id rules (no ':' either), at most
/// kMaxMachineNameBytes; refused as "invalid machine name '<name>': <reason>".
std::expected<void, std::string> validate_machine_name(std::string_view name);

/// A perch on another machine, reached through the relay: "MACHINE:PERCH".
struct RemoteId {
    std::string machine;
    std::string perch;
    bool operator==(const RemoteId&) const = default;
};

/// True when the id holds a ':', the mark of MACHINE:PERCH (never of a local perch).
bool is_remote_id(std::string_view id);

/// Splits MACHINE:PERCH at its first ':' and checks both parts (so a second ':'
/// is refused by the perch id rules).
std::expected<RemoteId, std::string> parse_remote_id(std::string_view id);

/// A sender as a spool keeps it: a local perch id, or MACHINE:PERCH for a message
/// that the relay brought from another machine.
std::expected<void, std::string> validate_sender_id(std::string_view id);

}  // namespace qiv

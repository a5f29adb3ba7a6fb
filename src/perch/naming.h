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
/// otherwise. Creates nothing (except the qivery directory, through qivery_dir()).
std::filesystem::path perch_path(std::string_view id, const std::optional<std::string>& parent = std::nullopt);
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

}  // namespace qiv

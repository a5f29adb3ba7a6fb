// A perch's claim: the lock its listener holds for its whole life, and so the
// one answer to "does a listener run for this perch?". A pid recorded for the
// perch answers only where no listener has ever taken a claim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qiv {

/// home/claims/<id>.lock, computed only (ensure_claims_dir() is the one that creates).
std::filesystem::path claim_lock_path(const std::filesystem::path& home, std::string_view id);

/// True when `pid` runs and its executable's file name is qiv's (or this
/// program's): a listener of an earlier release, which takes no claim, told apart
/// from whatever process has been given its pid since.
bool qiv_process_runs(std::uint32_t pid);

/// The pid a claim file (or a stop request) names: its whole text, decimal
/// digits only; nothing for a missing, empty or malformed file.
std::optional<std::uint32_t> pid_in_file(const std::filesystem::path& file);

/// True when the claim file names a holder: every listener of this release that
/// has served the perch wrote its pid there. Missing or empty: only listeners of
/// an earlier release, which take no claim, can have served it.
bool claimed_before(const std::filesystem::path& lock_path);

/// Whether a listener serves the perch `id` of `home` now: its claim is held.
/// A perch that no listener of this release has claimed (claimed_before), or
/// whose claim file cannot be probed, is asked through the pids recorded for it
/// instead: served while one of them is a running qiv.
bool listener_runs(const std::filesystem::path& home, std::string_view id,
                   std::initializer_list<std::optional<std::uint32_t>> recorded_pids);

}  // namespace qiv

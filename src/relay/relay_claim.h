// One relay per home: the lock its relay holds for its whole life, as a listener
// holds its perch's, and so the one answer to "does a relay run here?". Two relays
// on one home would share one outbox and one status file, each showing only the
// last writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace qiv::relay {

/// home/relay/claim.lock: held by the running relay, naming its pid.
std::filesystem::path relay_claim_path(const std::filesystem::path& home);

/// home/relay/stop: asks the relay whose pid it names to end (a takeover).
std::filesystem::path relay_stop_path(const std::filesystem::path& home);

/// Whether a relay serves `home` now: its claim is held. Where no relay of this
/// release has claimed the home (no claim file, or one that cannot be probed),
/// `recorded_pid` (the status file's) answers: running while it is a running qiv.
bool relay_runs(const std::filesystem::path& home, std::optional<std::uint32_t> recorded_pid);

/// The running relay's pid, as its claim file names it.
std::optional<std::uint32_t> relay_holder(const std::filesystem::path& home);

struct RelayClaimRefused {
    std::optional<std::uint32_t> holder;  // the running relay's pid, when known
    std::string error;                    // empty: refused because another relay runs
};

/// Takes the home's relay claim for this process and names its pid in it. With
/// `force`, a running relay is first asked to end through the stop file, and the
/// claim is waited for up to `force_wait`.
std::expected<platform::FileLock, RelayClaimRefused> claim_relay(const std::filesystem::path& home, bool force,
                                                                 std::chrono::seconds force_wait);

/// True when the stop file asks this process to end.
bool relay_stop_requested(const std::filesystem::path& home, std::uint32_t pid);

}  // namespace qiv::relay

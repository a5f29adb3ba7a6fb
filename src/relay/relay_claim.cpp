#include "relay/relay_claim.h"

#include <thread>
#include <utility>

#include "perch/claim.h"
#include "perch/home.h"
#include "store/outbox.h"

namespace qiv::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How long a refused claim is tried again before it is believed: whoever asks
/// whether a relay runs (qiv status, qiv send) holds the lock for an instant.
constexpr auto kProbeGrace = 200ms;
/// How long the refused wait for the holder's pid to show in the claim file (the
/// holder writes it right after taking the lock).
constexpr auto kHolderPidWait = 2s;
constexpr auto kRetryStep = 20ms;

std::expected<std::optional<platform::FileLock>, std::string> try_take(const fs::path& lock_path) {
    auto attempt = platform::try_claim(lock_path);
    if (!attempt) return std::unexpected("cannot claim " + display_path(lock_path) + ": " + attempt.error());
    if (*attempt) static_cast<void>(platform::write_lock_text(**attempt, std::to_string(platform::current_pid())));
    return std::move(*attempt);
}

/// Tries the claim again and again until `deadline`.
std::expected<std::optional<platform::FileLock>, std::string> take_until(const fs::path& lock_path,
                                                                         std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto taken = try_take(lock_path);
        if (!taken || *taken || std::chrono::steady_clock::now() >= deadline) return taken;
        std::this_thread::sleep_for(kRetryStep);
    }
}

std::optional<std::uint32_t> wait_for_holder(const fs::path& home) {
    const auto deadline = std::chrono::steady_clock::now() + kHolderPidWait;
    auto holder = relay_holder(home);
    while (!holder && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kRetryStep);
        holder = relay_holder(home);
    }
    return holder;
}

}  // namespace

fs::path relay_claim_path(const fs::path& home) { return home / "relay" / "claim.lock"; }

fs::path relay_stop_path(const fs::path& home) { return home / "relay" / "stop"; }

bool relay_runs(const fs::path& home, std::optional<std::uint32_t> recorded_pid) {
    const auto lock_path = relay_claim_path(home);
    auto claim = platform::probe_claim(lock_path);
    if (claim && *claim == platform::ClaimState::held) return true;
    if (claim && *claim == platform::ClaimState::free && claimed_before(lock_path)) return false;
    // A relay of an earlier release takes no claim: only its pid tells.
    return recorded_pid && qiv_process_runs(*recorded_pid);
}

std::optional<std::uint32_t> relay_holder(const fs::path& home) {
    auto pid = pid_in_file(relay_claim_path(home));
    // Until the holder has written its own pid, the file may still name the last
    // holder, which has ended (and whose pid may have gone to another program).
    return pid && qiv_process_runs(*pid) ? pid : std::nullopt;
}

std::expected<platform::FileLock, RelayClaimRefused> claim_relay(const fs::path& home, bool force,
                                                                 std::chrono::seconds force_wait) {
    if (auto dir = ensure_relay_dir(); !dir) return std::unexpected(RelayClaimRefused{{}, dir.error().message});
    const auto lock_path = relay_claim_path(home);
    auto taken = take_until(lock_path, std::chrono::steady_clock::now() + kProbeGrace);
    if (!taken) return std::unexpected(RelayClaimRefused{{}, taken.error()});
    if (*taken) return std::move(**taken);
    const auto holder = wait_for_holder(home);
    if (!force) return std::unexpected(RelayClaimRefused{holder, {}});
    if (!holder) {
        return std::unexpected(RelayClaimRefused{
            {}, "the running relay names no pid in " + display_path(lock_path) + "; it was not asked to end"});
    }
    const auto stop_file = relay_stop_path(home);
    if (auto asked = write_file(stop_file, std::to_string(*holder)); !asked) {
        return std::unexpected(
            RelayClaimRefused{holder, "cannot ask it to end: cannot write " + display_path(stop_file) + ": " + asked.error()});
    }
    taken = take_until(lock_path, std::chrono::steady_clock::now() + force_wait);
    // Taken or not, the request must not end a later relay that gets the same pid.
    if (pid_in_file(stop_file) == holder) remove_file_quietly(stop_file);
    if (!taken) return std::unexpected(RelayClaimRefused{holder, taken.error()});
    if (!*taken) {
        return std::unexpected(RelayClaimRefused{
            holder, "it did not end within " + std::to_string(force_wait.count()) + " s; the relay was not taken over"});
    }
    return std::move(**taken);
}

bool relay_stop_requested(const fs::path& home, std::uint32_t pid) {
    return pid_in_file(relay_stop_path(home)) == pid;
}

}  // namespace qiv::relay

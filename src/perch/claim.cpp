/*
 * Decides whether a listener serves a perch, trusting the lock over recorded pids. listener_runs
 * probes the lock first, then looks for text in its file, and turns to the pids only when neither
 * settles it. A pid counts only if its process runs under an accepted executable name.
 */
#include "perch/claim.h"

#include <algorithm>
#include <string>

#include "perch/home.h"
#include "perch/layout.h"
#include "platform/platform.h"

namespace qiv {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool names_qiv(std::string_view exe_name) {
    const std::string name = ascii_lower(exe_name);
    if (name == "qiv" || name == "qiv.exe") return true;
    // Looked up once per process; a failed lookup leaves it empty, and the check below then keeps
    // an empty process name from matching.
    static const std::string own = [] {
        auto exe = platform::current_exe_path();
        return exe ? ascii_lower(path_text(exe->filename())) : std::string();
    }();
    return !own.empty() && name == own;
}

}  // namespace

std::filesystem::path claim_lock_path(const std::filesystem::path& home, std::string_view id) {
    return layout::claim_lock(home, id);
}

bool qiv_process_runs(std::uint32_t pid) {
    if (!platform::process_alive(pid)) return false;
    auto snapshot = platform::process_snapshot();
    // Without a process table the name cannot be checked: a running process counts.
    if (!snapshot) return true;
    // The process may end between the alive check and the snapshot; a pid no longer listed counts
    // as not running.
    auto entry = std::ranges::find(*snapshot, pid, &platform::ProcessEntry::pid);
    return entry != snapshot->end() && names_qiv(entry->exe_name);
}

bool claimed_before(const std::filesystem::path& lock_path) {
    auto text = read_file(lock_path);
    return text && !text->empty();
}

bool listener_runs(const std::filesystem::path& home, std::string_view id,
                   std::initializer_list<std::optional<std::uint32_t>> recorded_pids) {
    const auto lock_path = claim_lock_path(home, id);
    auto claim = platform::probe_claim(lock_path);
    if (claim && *claim == platform::ClaimState::held) return true;
    // With a free lock and "4211" in the file, the answer is false even if 4211 is a running qiv.
    if (claim && *claim == platform::ClaimState::free && claimed_before(lock_path)) return false;
    return std::ranges::any_of(recorded_pids, [](const auto& pid) { return pid && qiv_process_runs(*pid); });
}

std::optional<std::uint32_t> pid_in_file(const std::filesystem::path& file) {
    auto text = read_file(file);
    // UINT32_MAX has ten digits, so longer text cannot fit, and ten digits cannot overflow the
    // 64-bit sum.
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967296 is refused here.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace qiv

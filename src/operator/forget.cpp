#include "operator/forget.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "operator/views.h"
#include "perch/claim.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "store/registry.h"
#include "perch/layout.h"

namespace qiv::operator_view {
namespace {

namespace fs = std::filesystem;

/// A perch directory moved out of the way, and where it came from.
struct Aside {
    fs::path original;
    fs::path moved;
};

std::vector<std::string> nested_perches(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "nested", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) names.push_back(path_text(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

ForgetOutcome failed(std::string error) {
    ForgetOutcome outcome;
    outcome.kind = ForgetOutcome::Kind::failed;
    outcome.error = std::move(error);
    return outcome;
}

/// Puts the directories back. A sender may have made a new perch directory in the
/// meantime; the old one then stays where it was moved, and the text says where.
std::string put_back(const std::vector<Aside>& aside) {
    std::string left;
    for (const auto& dir : aside) {
        std::error_code ec;
        fs::rename(dir.moved, dir.original, ec);
        if (ec) left += (left.empty() ? "" : ", ") + display_path(dir.moved);
    }
    return left.empty() ? "" : "; its former directory is kept as " + left;
}

/// A place beside qivery/ and pulses/ in the home, so that neither status nor a
/// listener takes it for a perch.
fs::path aside_path(const fs::path& home, std::size_t index) {
    return home / path_from_utf8(".forgetting-" + std::to_string(platform::current_pid()) + "-" +
                                 std::to_string(index));
}

void add_spool(ForgetOutcome& outcome, const SpoolSummary& spool) {
    switch (spool.state) {
        case SpoolSummary::State::ok: outcome.messages += spool.waiting; break;
        case SpoolSummary::State::locked:
        case SpoolSummary::State::disk_full:
        case SpoolSummary::State::corrupt:
        case SpoolSummary::State::unreadable:
            if (!outcome.spool_error) outcome.spool_error = spool.error;
            break;
        case SpoolSummary::State::absent: break;
    }
}

/// The perch's claim, taken as a listener takes it; nothing when one holds it.
std::expected<std::optional<platform::FileLock>, std::string> hold_claim(const fs::path& home, const std::string& id) {
    const fs::path lock_path = claim_lock_path(home, id);
    if (auto made = make_private_dirs(lock_path.parent_path()); !made) {
        return std::unexpected("cannot create " + display_path(lock_path.parent_path()) + ": " + made.error());
    }
    // Someone asking whether a listener runs holds the lock for an instant.
    constexpr int kTries = 10;
    constexpr auto kPause = std::chrono::milliseconds(20);
    for (int attempt = 1;; ++attempt) {
        auto claim = platform::try_claim(lock_path);
        if (!claim) return std::unexpected("cannot claim it: " + claim.error());
        if (*claim || attempt == kTries) return claim;
        std::this_thread::sleep_for(kPause);
    }
}

bool holds_work(const ForgetOutcome& outcome) {
    return outcome.messages > 0 || outcome.pulses > 0 || outcome.spool_error.has_value();
}

}  // namespace

ForgetOutcome forget_perch(const std::string& id, PendingWork pending) {
    const StatusReport report = gather_status(id);
    ForgetOutcome outcome;
    if (report.perches.empty()) return outcome;

    std::vector<fs::path> dirs;
    for (const auto& perch : report.perches) {
        if (perch.listener == ListenerLiveness::alive) {
            outcome.kind = ForgetOutcome::Kind::listening;
            outcome.pid = perch.pid;
            return outcome;
        }
        if (!path_exists(perch.dir)) continue;
        if (auto nested = nested_perches(perch.dir); !nested.empty()) {
            outcome.kind = ForgetOutcome::Kind::has_nested;
            outcome.nested = std::move(nested);
            return outcome;
        }
        dirs.push_back(perch.dir);
        add_spool(outcome, perch.spool);
    }
    outcome.pulses = static_cast<std::int64_t>(report.perches.front().pulses.size());
    if (pending == PendingWork::keep && holds_work(outcome)) {
        outcome.kind = ForgetOutcome::Kind::holds_pending;
        return outcome;
    }

    // Held until everything is gone: a listener that starts meanwhile finds the
    // perch claimed and ends, instead of serving a perch that vanishes under it.
    auto claim = hold_claim(report.home, id);
    if (!claim) return failed(claim.error());
    if (!*claim) {
        outcome.kind = ForgetOutcome::Kind::listening;
        return outcome;
    }

    // What was counted above is only a preview: the counts that are reported are
    // taken where nothing can be added any more.
    std::vector<Aside> aside;
    for (const auto& dir : dirs) {
        const fs::path moved = aside_path(report.home, aside.size());
        std::error_code ec;
        fs::rename(dir, moved, ec);
        if (ec) {
            return failed("cannot move " + display_path(dir) + " aside: " + ec.message() + put_back(aside));
        }
        aside.push_back(Aside{dir, moved});
    }
    ForgetOutcome done;
    for (const auto& dir : aside) add_spool(done, spool_summary_of(dir.moved));
    if (pending == PendingWork::keep && holds_work(done)) {
        done.kind = ForgetOutcome::Kind::holds_pending;
        if (auto left = put_back(aside); !left.empty()) {
            return failed("messages arrived while it was being forgotten" + left);
        }
        return done;
    }

    // The row of a listener that is gone; losing it alone costs nothing.
    if (registered(id)) {
        if (auto removed = unregister_agent(id, layout::qivery(report.home)); !removed) {
            return failed("cannot remove its registry row: " + removed.error().message + put_back(aside));
        }
    }
    const fs::path pulse_file = layout::pulse_file(report.home, id);
    if (path_exists(pulse_file)) {
        fs::path lock_path = pulse_file;
        lock_path += ".lock";
        auto lock = platform::lock_file(lock_path);
        if (!lock) return failed("cannot lock its pulse file: " + lock.error() + put_back(aside));
        done.pulses = static_cast<std::int64_t>(load_pulse_file(pulse_file).entries.size());
        if (pending == PendingWork::keep && done.pulses > 0) {
            done.kind = ForgetOutcome::Kind::holds_pending;
            if (auto left = put_back(aside); !left.empty()) {
                return failed("pulses arrived while it was being forgotten" + left);
            }
            return done;
        }
        std::error_code ec;
        fs::remove(pulse_file, ec);
        if (ec) return failed("cannot remove its pulse file: " + ec.message() + put_back(aside));
        fs::path temp = pulse_file;
        temp += ".tmp";
        remove_file_quietly(temp);
        platform::remove_replace_leftovers(pulse_file);
    }

    for (const auto& dir : aside) {
        std::error_code ec;
        fs::remove_all(dir.moved, ec);
        if (ec) {
            return failed("its pulse file and registry row are gone, but " + display_path(dir.moved) +
                          " could not be removed: " + ec.message());
        }
    }
    done.kind = ForgetOutcome::Kind::forgotten;
    return done;
}

}  // namespace qiv::operator_view

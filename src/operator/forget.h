// Forgetting a perch that nothing uses: its directories (flat and nested), its
// pulse file and its registry row go, so that a perch made by a mistyped send
// leaves no trace. Messages or pulses that wait there are dropped only when the
// caller says so, and the outcome counts what was dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qiv::operator_view {

/// What to do with undelivered messages and pending pulses.
enum class PendingWork { keep, drop };

struct ForgetOutcome {
    enum class Kind {
        forgotten,      // everything of the perch is gone
        unknown,        // no directory, pulse file or registry row has this id
        listening,      // a listener runs for it (pid)
        has_nested,     // perches are nested under it (nested)
        holds_pending,  // keep: messages or pulses wait (counts, spool_error)
        failed,         // a step failed (error); what it says is left as it was, unless it says otherwise
    } kind = Kind::unknown;
    std::optional<std::uint32_t> pid;
    std::vector<std::string> nested;
    std::int64_t messages = 0;              // undelivered, unexpired: waiting (holds_pending) or dropped
    std::int64_t pulses = 0;                // pending pulses: waiting or dropped
    std::optional<std::string> spool_error;  // a spool that could not be read (its messages uncounted)
    std::string error;
};

/// Forgets the perch `id` (a valid perch id). Nothing is removed unless all of it
/// can be: the directories are first moved aside within the home (a sender that
/// spools meanwhile makes a new perch, which then stays), counted there, and
/// deleted only after the pulse file and the registry row are gone. Removing a
/// pulse file holds its lock, so a pulse scheduled at the same time either is
/// counted among the dropped or lands in a new file; the empty lock file stays.
ForgetOutcome forget_perch(const std::string& id, PendingWork pending);

}  // namespace qiv::operator_view

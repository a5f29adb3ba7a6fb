// A spool as a reader sees it: what waits undelivered, read through a read-only
// connection that leaves nothing behind (read_only_db.h). Expired messages are
// left out rather than purged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "store/read_only_db.h"

namespace qiv {

/// The messages of one sender held over its budget for this perch.
struct HeldPair {
    std::string from;
    std::int64_t held = 0;
    std::int64_t release_at = 0;  // the first one's release
    bool operator==(const HeldPair&) const = default;
};

struct SpoolSummary {
    /// disk_full, corrupt and unreadable as ReadFailure tells them apart.
    enum class State { absent, ok, locked, disk_full, corrupt, unreadable } state = State::absent;
    std::int64_t waiting = 0;   // undelivered and not expired
    std::int64_t deferred = 0;  // of those, held back by the sender
    std::vector<HeldPair> throttled;  // of those, held over a pair budget, by sender
    std::string error;          // the engine's text when locked or unreadable
};

/// An undelivered, unexpired row of a spool.
struct PendingRow {
    std::int64_t row = 0;
    std::string from;
    std::string body;
    std::int64_t created_at = 0;
    bool deferred = false;
    std::int64_t held_until = 0;  // held over its pair's budget until this second; 0 when not held
};

/// The pending rows of the messages table on the read-only connection `db`, oldest
/// first; none when it has no such table.
SpoolResult<std::vector<PendingRow>> pending_rows_in(sqlite3* db);

/// The pending rows of the spool file `file` (which must exist), oldest first; none
/// when it has no messages table.
std::expected<std::vector<PendingRow>, ReadFailure> read_pending_rows(const std::filesystem::path& file);

/// The state of a file that could not be read, by why.
SpoolSummary::State unread_state(ReadFailure::Kind why);

/// What waits in the spool of directory `dir` (absent when it has none).
SpoolSummary summarise_spool(const std::filesystem::path& dir);

}  // namespace qiv

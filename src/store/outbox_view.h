// The relay's outbox as a reader sees it (qiv status), read through a read-only
// connection that leaves nothing behind (read_only_db.h). It counts the rows of
// the outbox table and those a send of an earlier release left in the messages
// table of the same file, which the relay moves over at its next open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/spool_view.h"

namespace qiv {

/// A row held back for good, as the operator is shown it.
struct HeldOutboxEntry {
    std::int64_t row = 0;
    std::string target;
    std::int64_t created_at = 0;
};

struct OutboxView {
    SpoolSummary summary;               // waiting: every row not yet sent; deferred: those held back
    std::vector<HeldOutboxEntry> held;  // the held-back rows, by row id
};

/// What waits in the outbox of directory `dir` (absent when it has no file).
OutboxView view_outbox(const std::filesystem::path& dir);

}  // namespace qiv

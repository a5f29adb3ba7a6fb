// Spool operations only the tests use: drains that hand out and mark in one go,
// and the by-id forms of the spool's one-shot calls. The product reads a spool
// through SpoolSession, which marks a row only once it is handed on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/spool.h"

namespace qiv {

/// Purges, reads every pending (not deferred) row with its time and marks them
/// delivered, all in one transaction: every row is handed out and marked, or none.
SpoolResult<std::vector<TimedMessage>> drain_messages_timed(const std::filesystem::path& perch_dir);

/// The same on perch_path(id); an invalid id is refused with validate_perch_id's
/// text before anything is created.
SpoolResult<std::vector<std::string>> drain_messages_by_id(std::string_view id);
SpoolResult<std::vector<TimedMessage>> drain_messages_timed_by_id(std::string_view id);
SpoolResult<std::int64_t> count_pending_by_id(std::string_view id);

}  // namespace qiv

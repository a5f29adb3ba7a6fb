// Finding an answer in a perch's spool without changing it: every message the
// perch was sent leaves a row there (delivered or not), and row ids only grow, so
// "after the question" is "above the newest id seen before it was sent".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/read_only_db.h"

namespace qiv {

struct SpoolMessage {
    std::int64_t id = 0;
    std::string from;
    std::string body;
    std::int64_t created_at = 0;
};

/// The newest row id of the spool file `file`; 0 when the file or its table does
/// not exist yet (the first row anyone writes gets a higher one).
std::expected<std::int64_t, ReadFailure> newest_message_id(const std::filesystem::path& file);

/// The first row from `from` whose id is above `after`, delivered or not; nothing
/// when there is none yet (or no file).
std::expected<std::optional<SpoolMessage>, ReadFailure> first_message_from(const std::filesystem::path& file,
                                                                           std::string_view from, std::int64_t after);

}  // namespace qiv

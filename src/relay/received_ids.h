// The message ids this machine's relay has handed to its perches lately, so that a
// message the server delivers again (an acknowledgement lost with a crash of the
// relay or of the server, whose consumer state may lag behind) is acknowledged
// without reaching its perch twice. home/relay/received.db; one connection, held
// by the puller thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "store/sqlite.h"

namespace qiv::relay {

/// How long an id is remembered: far beyond any redelivery.
inline constexpr std::chrono::hours kReceivedIdsKept{24 * 7};

class ReceivedIds {
public:
    /// Opens (creating) received.db in `dir`, forgetting ids older than kReceivedIdsKept.
    static SpoolResult<ReceivedIds> open(const std::filesystem::path& dir);

    SpoolResult<bool> contains(std::string_view id);
    /// Records an id after its message was handed over.
    SpoolResult<void> add(std::string_view id);

private:
    explicit ReceivedIds(SqliteConnection db) : db_(std::move(db)) {}
    SqliteConnection db_;
};

}  // namespace qiv::relay

// Opening a SQLite file for reading without writing anything beside it.
//
// A plain read-only connection to a WAL database whose "-wal" and "-shm" files are
// absent (no connection is open) creates both and, unable to remove them again,
// leaves them behind. Here such a file is read as immutable instead, and the read
// is trusted only when the file did not change and no "-wal" appeared meanwhile;
// otherwise it is read again through the ordinary read-only path, whose companion
// files then exist already.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "store/sqlite.h"

namespace qiv {

/// Why a database could not be read: `locked` when another process held it for
/// longer than the wait, `disk_full` when the disk had no room for what a reader
/// needs beside the file, `corrupt` when the file is damaged or no database at all,
/// `unreadable` for everything else (no permission, an I/O error); `message` is the
/// engine's text (sqlite::failure_text).
struct ReadFailure {
    enum class Kind { locked, disk_full, corrupt, unreadable } kind = Kind::unreadable;
    std::string message;
};

/// Runs `read` on a read-only connection to `file` (which must exist) and returns
/// what it returned, or the failure. `read` may run more than once; it must only
/// read. Nothing is created or changed on disk.
std::expected<void, ReadFailure> read_database(const std::filesystem::path& file,
                                               const std::function<SpoolResult<void>(sqlite3*)>& read);

}  // namespace qiv

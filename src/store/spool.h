// The per-perch message spool: spool.db in the perch directory.
//
// Every free function opens its own connection and closes it before returning
// (SpoolSession keeps one for a run of operations); none prints. Safe to call from
// several threads and processes at once (WAL, sqlite::kBusyTimeout). A drain
// selects and marks in one transaction: it either hands out every pending row and
// marks them all, or fails and leaves them all pending. The listener reads and
// marks apart (SpoolSession), so that a row is marked only once it is printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "perch/settings.h"
#include "store/sqlite.h"

namespace qiv {

struct TimedMessage {
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const TimedMessage&) const = default;
};

/// A message the listener handed to its agent straight off the wire.
struct HandedMessage {
    std::string_view from_id;
    std::string_view body;
};

struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const SpoolRow&) const = default;
};

SpoolResult<SqliteConnection> open_spool(const std::filesystem::path& perch_dir);
/// Brings whichever layout an unversioned spool file has (none at all included) to
/// the messages table of version 1, leaving user_version to the caller: the
/// relay's outbox file keeps that table beside its own, for senders of earlier
/// releases.
SpoolResult<void> upgrade_spool(sqlite3* db, int found);
SpoolResult<void> enqueue_message(const std::filesystem::path& perch_dir, std::string_view from_id, std::string_view body);
SpoolResult<void> purge_expired(sqlite3* connection);
/// Pending messages, oldest first, in reply-to form ("__REPLY_TO__:{from}\n{body}").
SpoolResult<std::vector<std::string>> drain_messages(const std::filesystem::path& perch_dir);
SpoolResult<std::int64_t> count_pending(const std::filesystem::path& perch_dir);
/// A row's text as drain_messages hands it out ("__REPLY_TO__:{from}\n{body}",
/// or the body alone for an anonymous sender).
std::string reply_to_form(const std::string& from_id, const std::string& body);
SpoolResult<std::vector<SpoolRow>> peek_undelivered(const std::filesystem::path& perch_dir);

/// The same on perch_path(id); an invalid id is refused with validate_perch_id's text
/// (a non-empty sender too, after "sender: "), before anything is created.
SpoolResult<void> enqueue_message_by_id(std::string_view id, std::string_view from_id, std::string_view body);
SpoolResult<std::vector<SpoolRow>> peek_undelivered_by_id(std::string_view id);

/// One open of a perch's spool shared by a run of operations (a listener's turn):
/// opened by the first operation that needs it, kept until close(). Each
/// operation does exactly what its one-shot form above does. Close it before
/// waiting: on Windows an open file keeps other processes from removing the
/// perch directory.
class SpoolSession {
public:
    SpoolSession() = default;
    explicit SpoolSession(std::filesystem::path perch_dir) : perch_dir_(std::move(perch_dir)) {}

    const std::filesystem::path& perch_dir() const { return perch_dir_; }
    /// Stores the message as it came: the listener spools what it received, and
    /// the sender was named by the peer (the entry points that name one check it).
    SpoolResult<void> enqueue(std::string_view from_id, std::string_view body);
    /// Purges expired rows and reads every pending one (held ones whose release
    /// has not come left out), oldest first, marking
    /// nothing: a listener marks rows only once they are handed on (mark_delivered).
    SpoolResult<std::vector<SpoolRow>> pending_rows();
    /// Marks the rows of `ids` delivered, all in one transaction or none.
    SpoolResult<void> mark_delivered(const std::vector<std::int64_t>& ids);
    SpoolResult<std::int64_t> count_pending();
    /// The second from which the first message still held over its pair's budget
    /// may be printed; nothing when none is held.
    SpoolResult<std::optional<std::int64_t>> next_release();
    /// Keeps messages already handed to the agent as delivered rows, all in one
    /// transaction: the spool is then the perch's whole history, not only what
    /// once waited. Wakes no listener (nothing is pending).
    SpoolResult<void> record_delivered(std::span<const HandedMessage> messages);
    /// How many messages from `from_id` count against their pair now (see pair_count).
    SpoolResult<std::int64_t> pair_count(std::string_view from_id, const PairBudget& budget);
    void close() { db_.reset(); }
    bool is_open() const { return db_ != nullptr; }

private:
    SpoolResult<sqlite3*> connection();

    std::filesystem::path perch_dir_;
    SqliteConnection db_;
};

}  // namespace qiv

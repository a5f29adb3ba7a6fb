// The relay's outbox: messages for perches on other machines, kept on this machine
// until the relay has handed them to the NATS server.
//
// It is a file of its own (spool.db in home/relay/outbox) with a table of its own,
// so a send that names MACHINE:PERCH is stored at once and durably, whether or not
// a relay or the network is up. A row's from_id is the local sender, its target
// MACHINE:PERCH. A row leaves the outbox once the server has acknowledged it.
// Releases before that table put the target, a line feed and the message into the
// body of a spool's messages table in the same file; each open moves such rows
// over. Same concurrency as any spool: each call opens its own connection, WAL,
// sqlite::kBusyTimeout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qiv {

/// home/relay: the outbox directory and the relay's status file live here.
/// Creates only the home (home_dir()).
std::filesystem::path relay_dir();

/// relay_dir()/outbox, the directory holding the outbox's spool.db.
std::filesystem::path outbox_dir();

/// Creates the relay's directory (with parents) when missing: the one place the
/// relay's files get a directory.
SpoolResult<std::filesystem::path> ensure_relay_dir();

struct OutboxRow {
    std::int64_t id = 0;
    std::int64_t created_at = 0;
    std::string target;  // MACHINE:PERCH
    std::string sender;  // local perch id, or empty
    std::string body;
    bool operator==(const OutboxRow&) const = default;
};

/// Stores one message for a perch on another machine. The target must be a valid
/// MACHINE:PERCH and the sender empty or a local perch id; otherwise refused with
/// the naming rule's text and nothing is created.
SpoolResult<void> enqueue_outbox(std::string_view target, std::string_view sender, std::string_view body);

/// Up to `limit` rows still to be published, oldest first. A row whose body has
/// no target line (written by something else) comes back with an empty target.
SpoolResult<std::vector<OutboxRow>> pending_outbox(std::size_t limit);

/// Removes the rows the server has acknowledged, in one transaction (ids already
/// gone are skipped).
SpoolResult<void> remove_sent(const std::vector<std::int64_t>& ids);

/// Holds a row back for good (its `held` column): it can never be published,
/// for instance because it exceeds the server's payload limit. It stays in the
/// file for the operator and no longer blocks the rows after it.
SpoolResult<void> hold_back(std::int64_t id);

/// Every row held back, oldest first.
SpoolResult<std::vector<OutboxRow>> held_outbox();

/// Rows still to be published (held-back ones not counted).
SpoolResult<std::int64_t> count_outbox();

}  // namespace qiv

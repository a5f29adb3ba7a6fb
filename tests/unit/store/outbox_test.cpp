// The outbox file of an earlier release, whose sends put "MACHINE:PERCH\nmessage"
// into a spool's messages table, comes up with its rows in the outbox table under
// the same ids; and a send of that release, still writing there, is moved over at
// the next open.
#include "store/outbox.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "store/spool.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

using OutboxTest = testing::TempHomeTest;

std::int64_t rows_left_in_messages() {
    auto db = sqlite::open_wal(outbox_dir() / "spool.db");
    if (!db) return -1;
    auto stmt = sqlite::Statement::prepare(db->get(), "SELECT COUNT(*) FROM messages");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0);
}

TEST_F(OutboxTest, RowsOfTheEarlierLayoutMoveIntoTheOutboxTableKeepingTheirIds) {
    fs::create_directories(outbox_dir());
    {
        auto db = sqlite::open_wal(outbox_dir() / "spool.db");
        ASSERT_TRUE(db) << db.error().message;
        auto made = sqlite::exec(
            db->get(),
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL,"
            " created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0,"
            " delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
            "CREATE INDEX messages_pending ON messages(id) WHERE delivered = 0;"
            "CREATE INDEX messages_expiring ON messages(id) WHERE ttl_seconds > 0;"
            "PRAGMA user_version = 1;"
            "INSERT INTO messages (id, from_id, body, created_at, deferred) VALUES"
            " (5, 'worker', 'box2:lead' || char(10) || 'first' || char(10) || 'second line', 1000, 0),"
            " (9, 'worker', 'box9:big' || char(10) || 'too large', 1001, 1),"
            " (12, '', 'no target line', 1002, 0);");
        ASSERT_TRUE(made) << made.error().message;
    }

    const OutboxRow first{5, 1000, "box2:lead", "worker", "first\nsecond line"};
    const OutboxRow untargeted{12, 1002, "", "", "no target line"};
    EXPECT_EQ(pending_outbox(100), (std::vector<OutboxRow>{first, untargeted}));
    EXPECT_EQ(held_outbox(), (std::vector<OutboxRow>{{9, 1001, "box9:big", "worker", "too large"}}));
    EXPECT_EQ(count_outbox(), 2);
    EXPECT_EQ(rows_left_in_messages(), 0);

    // A send of the earlier release on the same machine still writes into messages:
    // its next id (13) is taken by then, so it moves over under a new one, after
    // every row before it.
    ASSERT_TRUE(enqueue_outbox("box3:ops", "worker", "new"));
    ASSERT_TRUE(enqueue_message(outbox_dir(), "lead", "box2:lead\nlate"));
    auto rows = pending_outbox(100);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[2].id, 13);
    EXPECT_EQ((*rows)[2].body, "new");
    EXPECT_EQ((*rows)[3].id, 14);
    EXPECT_EQ((*rows)[3].target, "box2:lead");
    EXPECT_EQ((*rows)[3].sender, "lead");
    EXPECT_EQ((*rows)[3].body, "late");
    EXPECT_EQ(rows_left_in_messages(), 0);
}

}  // namespace
}  // namespace qiv

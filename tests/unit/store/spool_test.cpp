/*
 * Tests the message spool, an SQLite table in each perch directory, from enqueueing to delivery. A
 * message is written as pending, then read and marked delivered, either in one step by a drain or
 * in two by a SpoolSession, and it stays in the table as history unless its time to live runs out.
 * The tests act through the public functions and look at the raw table with the fixture's own SQL,
 * which also plants rows and triggers that the functions would not create. The by-id functions
 * come last and add the step from an id to a directory.
 */
#include "store/spool.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "perch/home.h"
#include "perch/naming.h"
#include "spool_helpers.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv {
namespace {

using testing::slurp;
using testing::spit;

// Carries the delivered and deferred flags and the time to live, which the rows returned by the
// spool's own reads leave out.
struct StoredRow {
    std::int64_t id, created_at, ttl_seconds, delivered, deferred;
    std::string from_id, body;
};

// The perch path lies inside the temporary home and is not created up front, so a test that starts
// with an enqueue also covers creating the directory. Tests that begin with raw SQL have to make
// it first.
class SpoolTest : public testing::TempHomeTest {
protected:
    fs::path perch() const { return home() / "qivery" / "lead"; }

    // Direct access to the table, bypassing the operations under test.
    void sql(const std::string& statement) const {
        auto db = sqlite::open_wal(perch() / "spool.db");
        ASSERT_TRUE(db) << db.error().message;
        auto done = sqlite::exec(db->get(), statement.c_str());
        ASSERT_TRUE(done) << done.error().message;
    }

    // A plain SELECT that purges nothing and filters nothing, so it shows delivered, deferred and
    // expired rows alike. Failures give an empty list; the size checks in the tests catch that. A
    // null text would show as "?", distinct from an empty one.
    std::vector<StoredRow> stored() const {
        std::vector<StoredRow> rows;
        auto db = sqlite::open_wal(perch() / "spool.db");
        if (!db) return rows;
        auto stmt = sqlite::Statement::prepare(
            db->get(),
            "SELECT id, created_at, ttl_seconds, delivered, deferred, from_id, body FROM messages ORDER BY id");
        if (!stmt) return rows;
        while (stmt->step().value_or(false)) {
            rows.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2),
                            stmt->column_int64(3), stmt->column_int64(4), stmt->column_text(5).value_or("?"),
                            stmt->column_text(6).value_or("?")});
        }
        return rows;
    }
};

TEST_F(SpoolTest, FirstEnqueueCreatesTheSpoolAndTheMarker) {
    ASSERT_FALSE(path_exists(perch()));
    // Taking the clock on both sides of the call gives a range the stored time must fall in,
    // without assuming that the call stays within a single second.
    std::int64_t before = wall_clock_secs();
    ASSERT_TRUE(enqueue_message(perch(), "boss", "hello"));
    std::int64_t after = wall_clock_secs();

    EXPECT_TRUE(path_exists(perch() / "spool.db"));
    EXPECT_TRUE(path_exists(perch() / ".has-messages"));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "boss");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_GE(rows[0].created_at, before);
    EXPECT_LE(rows[0].created_at, after);
    EXPECT_EQ(rows[0].ttl_seconds, 0);
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_EQ(rows[0].deferred, 0);
}

TEST_F(SpoolTest, DrainHandsOutPendingRowsOnceInOrder) {
    EXPECT_EQ(count_pending(perch()).value_or(-1), 0);
    // The three messages cover the forms of a drained text. No sender gives the bare body, a
    // sender puts "__REPLY_TO__:boss" and a newline in front, and an empty body still gets that
    // first line, so "__REPLY_TO__:peer\n" ends right after it.
    ASSERT_TRUE(enqueue_message(perch(), "", "bare body"));
    ASSERT_TRUE(enqueue_message(perch(), "boss", "line one\nline two\n"));
    ASSERT_TRUE(enqueue_message(perch(), "peer", ""));
    EXPECT_EQ(count_pending(perch()).value_or(-1), 3);

    auto first = drain_messages(perch());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, (std::vector<std::string>{"bare body", "__REPLY_TO__:boss\nline one\nline two\n",
                                                "__REPLY_TO__:peer\n"}));

    auto second = drain_messages(perch());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(count_pending(perch()).value_or(-1), 0);
    // A drain marks rows and does not delete them: all three are still stored, now with delivered
    // set to 1.
    auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.delivered, 1);
}

// A listener reads what is pending and marks only what it has printed: rows read
// but never marked (a kill between printing and marking, a stdout that refused
// them) are handed out again, in their order; marking is all or nothing.
TEST_F(SpoolTest, PendingRowsStayPendingUntilMarked) {
    SpoolSession session(perch());
    for (auto body : {"a", "b", "c"}) ASSERT_TRUE(enqueue_message(perch(), "boss", body));
    auto read = session.pending_rows();
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ(session.pending_rows().value_or(std::vector<SpoolRow>{}), *read) << "reading marks nothing";

    // Only the first row is marked, as if the listener had stopped after printing it.
    ASSERT_TRUE(session.mark_delivered({(*read)[0].id}));
    // An empty list is a valid mark that changes nothing, so a caller with nothing printed needs
    // no special case.
    ASSERT_TRUE(session.mark_delivered({}));
    ASSERT_TRUE(enqueue_message(perch(), "boss", "d"));
    // The two rows that were read but not marked come out before the newer "d", because order
    // follows the id and not when a row was last read.
    EXPECT_EQ(*drain_messages(perch()),
              (std::vector<std::string>{"__REPLY_TO__:boss\nb", "__REPLY_TO__:boss\nc", "__REPLY_TO__:boss\nd"}));

    // A mark that cannot finish (a trigger refuses one row) leaves every row as it was.
    ASSERT_TRUE(enqueue_message(perch(), "boss", "e"));
    // The trigger aborts an update of the row whose body is 'f' and lets the others through, so a
    // mark of both rows meets a row it may change and one it may not.
    sql("CREATE TRIGGER refuse_f BEFORE UPDATE ON messages WHEN OLD.body = 'f' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(enqueue_message(perch(), "boss", "f"));
    auto last = session.pending_rows();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 2u);
    // Row "e" could be marked by itself, but the refusal of "f" must undo that too. Otherwise "e"
    // would count as delivered although the caller was told that the mark failed.
    EXPECT_FALSE(session.mark_delivered({(*last)[0].id, (*last)[1].id}));
    EXPECT_EQ(session.pending_rows().value_or(std::vector<SpoolRow>{}).size(), 2u) << "a mark is one transaction";
}

// A listener's turn does its spool work in one open; while it is open other
// processes still write, and once it is closed nothing holds the perch.
TEST_F(SpoolTest, SessionSharesOneOpenWithOtherWritersAndLetsGoOnClose) {
    SpoolSession session(perch());
    // Creating a session opens nothing; the first operation does.
    EXPECT_FALSE(session.is_open());
    ASSERT_TRUE(session.enqueue("boss", "one"));
    ASSERT_TRUE(session.is_open());
    ASSERT_TRUE(enqueue_message(perch(), "peer", "two"));  // another writer meanwhile
    // The session can write again after another connection has written, so it must not keep a
    // transaction open between calls, or one of the two would be blocked.
    ASSERT_TRUE(session.enqueue("", "three"));
    EXPECT_EQ(session.count_pending().value_or(-1), 3);

    auto rows = session.pending_rows();
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].from_id, "peer");
    // Marks the session's own first row and the other writer's row, leaving "three" as the single
    // pending one.
    ASSERT_TRUE(session.mark_delivered({(*rows)[0].id, (*rows)[1].id}));
    EXPECT_EQ(count_pending(perch()).value_or(-1), 1) << "committed, visible to other connections";

    // The close must come before the directory is removed. On Windows a file that is still open
    // would stop the removal.
    session.close();
    EXPECT_FALSE(session.is_open());
    std::error_code error;
    fs::remove_all(perch(), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(path_exists(perch()));
}

TEST_F(SpoolTest, TimedDrainKeepsTheRawSenderAndTime) {
    std::int64_t before = wall_clock_secs();
    ASSERT_TRUE(enqueue_message(perch(), "", "one"));
    ASSERT_TRUE(enqueue_message(perch(), "boss", "two"));
    std::int64_t after = wall_clock_secs();

    auto drained = drain_messages_timed(perch());
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->size(), 2u);
    // The timed drain returns sender and body as separate fields, so an empty sender stays empty
    // and no reply line is put before the body.
    EXPECT_EQ((*drained)[0].from_id, "");
    EXPECT_EQ((*drained)[0].body, "one");
    EXPECT_EQ((*drained)[1].from_id, "boss");
    EXPECT_EQ((*drained)[1].body, "two");
    for (const auto& message : *drained) {
        EXPECT_GE(message.created_at, before);
        EXPECT_LE(message.created_at, after);
    }
    // The timed drain marks what it returns, just as the plain one does, so the two share one
    // queue and a message is handed out by one of them.
    EXPECT_TRUE(drain_messages(perch())->empty());
}

TEST_F(SpoolTest, DeferredRowsAreOnlyPeeked) {
    ASSERT_TRUE(enqueue_message(perch(), "a", "pending"));
    // Planted with SQL so that the deferred flag is set. Its time to live takes the default of 0,
    // which means it does not expire despite a creation time of 5.
    sql("INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('b', 'held', 5, 1)");

    // The count leaves out deferred rows and the peek includes them, so the same spool gives 1
    // here and 2 below.
    EXPECT_EQ(count_pending(perch()).value_or(-1), 1);
    auto peeked = peek_undelivered(perch());
    ASSERT_TRUE(peeked);
    ASSERT_EQ(peeked->size(), 2u);
    EXPECT_EQ((*peeked)[1], (SpoolRow{2, "b", "held", 5}));

    EXPECT_EQ(*drain_messages(perch()), std::vector<std::string>{"__REPLY_TO__:a\npending"});
    // After the drain the pending row is gone from the peek, but the held one is still there, so
    // the drain neither returned nor marked it.
    peeked = peek_undelivered(perch());
    ASSERT_TRUE(peeked);
    ASSERT_EQ(peeked->size(), 1u);
    EXPECT_EQ((*peeked)[0].body, "held");
}

TEST_F(SpoolTest, RowsLiveUntilTheirLastSecondThenGo) {
    // Called for its side effect: it creates the perch and the table that the raw SQL below needs.
    ASSERT_TRUE(count_pending(perch()));
    // The two rows are placed relative to "now"; retry if the second turns over
    // between placing them and counting.
    for (int attempt = 0; attempt < 5; ++attempt) {
        sql("DELETE FROM messages");
        std::int64_t now = wall_clock_secs();
        // Created at now - 10 with 10 seconds to live, the row ends exactly at now. It still
        // counts, because a row expires only once that sum is less than the current time.
        sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'alive', " +
            std::to_string(now - 10) + ", 10)");
        // One second older: now - 11 + 10 is now - 1, which has passed, so this row has expired.
        sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'expired', " +
            std::to_string(now - 11) + ", 10)");
        // A time to live of zero or less means no expiry, so even a creation time of 0 keeps this
        // row.
        sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'forever', 0, -5)");
        auto count = count_pending(perch());
        // The spool reads the clock itself, so a result is only meaningful if the second is still
        // the same afterwards. The check comes before the assertions so that a late count leads to
        // a new attempt and not to a failure.
        if (wall_clock_secs() != now) continue;
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 2);
        auto peeked = peek_undelivered(perch());
        if (wall_clock_secs() != now) continue;
        ASSERT_TRUE(peeked);
        ASSERT_EQ(peeked->size(), 2u);
        EXPECT_EQ((*peeked)[0].body, "alive");
        EXPECT_EQ((*peeked)[1].body, "forever");
        EXPECT_EQ(stored().size(), 2u) << "the peek deletes the expired row";
        return;
    }
    FAIL() << "the clock kept turning over";
}

TEST_F(SpoolTest, DrainDeletesExpiredRowsDeliveredOrNot) {
    ASSERT_TRUE(enqueue_message(perch(), "", "kept"));
    // This row is already delivered and the next one is not. Both ended at 100 + 10 = 110, long
    // past, so both must go: expiry takes no account of delivery.
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('', 'old', 100, 10, 1)");
    sql("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'stale', 100, 10)");
    EXPECT_EQ(*drain_messages(perch()), std::vector<std::string>{"kept"});
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
}

TEST_F(SpoolTest, FailedDrainLeavesEveryRowPending) {
    // In a new table the ids are 1, 2 and 3, so the trigger below refuses the middle message and
    // leaves one on either side of it.
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(enqueue_message(perch(), "", body));
    sql("CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN OLD.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'marking refused'); END");

    auto drained = drain_messages(perch());
    ASSERT_FALSE(drained);
    // The text raised by the trigger must come through unchanged, so the caller learns the actual
    // reason from SQLite.
    EXPECT_EQ(drained.error().message, "marking refused");
    // All three rows are still pending, so nothing done for the other rows was kept when the
    // second was refused.
    EXPECT_EQ(count_pending(perch()).value_or(-1), 3);
    auto timed = drain_messages_timed(perch());
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message, "marking refused");
    EXPECT_EQ(count_pending(perch()).value_or(-1), 3);

    // With the trigger gone the same rows come out complete and in order: the failed attempts
    // neither lost nor repeated a message.
    sql("DROP TRIGGER refuse_second");
    EXPECT_EQ(*drain_messages(perch()), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(SpoolTest, OldTableGainsTheMissingColumns) {
    // SQLite creates a missing database file but not its directory, and the raw SQL below runs
    // before any spool function could make it.
    fs::create_directories(perch());
    sql("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    sql("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'from before', 7)");

    // A peek is the first spool call on this old table, so calls that only look at messages must
    // bring the layout up to date as well.
    auto peeked = peek_undelivered(perch());
    ASSERT_TRUE(peeked) << peeked.error().message;
    EXPECT_EQ(*peeked, std::vector<SpoolRow>{(SpoolRow{1, "old", "from before", 7})});
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_EQ(rows[0].deferred, 0);
    EXPECT_EQ(*drain_messages(perch()), std::vector<std::string>{"__REPLY_TO__:old\nfrom before"});
}

// The indexes that keep a long history out of the pending rows' way: a spool made
// before them gains them at its next writing open, and every select and the purge
// are then planned through them, whatever the history holds.
TEST_F(SpoolTest, EarlierSpoolGainsItsIndexesAndEveryStatementUsesThem) {
    fs::create_directories(perch());
    sql("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)");
    // One delivered row stands for the history and one for the pending messages, so a query that
    // ignored the flag would give a wrong count or drain.
    sql("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('old', 'seen', 7, 1)");
    sql("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'waiting', 8)");
    // Looks through the bare wrapper, so listing the indexes does not create them. The check that
    // there are none yet is what ties their later appearance to the count_pending call.
    auto index_names = [&] {
        std::vector<std::string> names;
        auto db = sqlite::open_wal(perch() / "spool.db");
        auto stmt = sqlite::Statement::prepare(
            db->get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'messages' ORDER BY name");
        while (stmt && stmt->step().value_or(false)) names.push_back(stmt->column_text(0).value_or(""));
        return names;
    };
    ASSERT_TRUE(index_names().empty());

    ASSERT_EQ(count_pending(perch()).value_or(-1), 1);
    EXPECT_EQ(index_names(), (std::vector<std::string>{"messages_expiring", "messages_held", "messages_pending",
                                                       "messages_sender_time", "messages_throttled"}));

    struct Case {
        std::string statement;
        std::string index;
    };
    // SQLite uses a partial index only when the query's own conditions guarantee those of the
    // index. That is why the selects spell out delivered = 0 and the purge spells out ttl_seconds
    // > 0. The plans are made for the texts written here, so a statement changed in the spool code
    // has to be changed here too to stay checked.
    const Case cases[] = {
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
         "messages_pending"},
        {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
         "messages_pending"},
        {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC", "messages_pending"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
         "ttl_seconds >= ?1)",
         "messages_pending"},
        // What `qiv status` and `qiv peek` read, on a connection of their own.
        {"SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
         "created_at + ttl_seconds >= ?1) ORDER BY id ASC",
         "messages_pending"},
        {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", "messages_expiring"},
        // The listener's reads, held rows left out, and its next release.
        {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND "
         "throttled_until <= ?1 ORDER BY id ASC",
         "messages_pending"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND throttled_until <= ?1 AND "
         "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
         "messages_pending"},
        {"SELECT MIN(throttled_until) FROM messages WHERE delivered = 0 AND throttled_until > 0 AND throttled_until > "
         "?1",
         "messages_held"},
        // A sender's count of its pair's window, in two halves.
        {"SELECT created_at FROM messages WHERE from_id = ?1 AND created_at > ?2 AND throttled_until = 0",
         "messages_sender_time"},
        {"SELECT throttled_until FROM messages WHERE from_id = ?1 AND throttled_until > 0 AND throttled_until > ?2",
         "messages_throttled"},
    };
    auto db = sqlite::open_wal(perch() / "spool.db");
    ASSERT_TRUE(db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // EXPLAIN QUERY PLAN reports how SQLite would run a statement without running it, so the
        // DELETE removes nothing and the parameters can stay unbound. The readable description is
        // in column 3.
        auto plan = sqlite::Statement::prepare(db->get(), "EXPLAIN QUERY PLAN " + c.statement);
        ASSERT_TRUE(plan) << plan.error().message;
        std::string details;
        while (plan->step().value_or(false)) details += plan->column_text(3).value_or("") + "\n";
        // Searching for "INDEX " and the name finds both "USING INDEX" and "USING COVERING INDEX",
        // so the check does not depend on whether the table itself is read as well.
        EXPECT_NE(details.find("INDEX " + c.index), std::string::npos) << details;
        // A temporary B-tree would mean that the rows are sorted after being read. The index has
        // to supply the id order by itself, or the cost of a read would include a sort.
        EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
    }
    EXPECT_EQ(*drain_messages(perch()), std::vector<std::string>{"__REPLY_TO__:old\nwaiting"});
}

TEST_F(SpoolTest, GarbageFileIsAnErrorAndStaysUntouched) {
    // A whole block of a repeated byte has no SQLite header, so opening the spool has to fail and
    // must not treat the file as new.
    const std::string garbage(4096, '\x5A');
    spit(perch() / "spool.db", garbage);

    EXPECT_FALSE(open_spool(perch()));
    EXPECT_FALSE(enqueue_message(perch(), "a", "b"));
    EXPECT_FALSE(drain_messages(perch()));
    EXPECT_FALSE(drain_messages_timed(perch()));
    EXPECT_FALSE(peek_undelivered(perch()));
    auto count = count_pending(perch());
    ASSERT_FALSE(count);
    EXPECT_FALSE(count.error().message.empty());
    // The file must be neither repaired nor replaced, whichever call met it.
    EXPECT_EQ(slurp(perch() / "spool.db"), garbage);
    // The marker must not appear when nothing was stored, or it would announce a message that does
    // not exist.
    EXPECT_FALSE(path_exists(perch() / ".has-messages"));
}

TEST_F(SpoolTest, PerchDirectoryThatCannotBeCreatedIsAnError) {
    // The parent of the wanted perch is an ordinary file, so no directory can be created under it.
    spit(home() / "qivery" / "blocker", "");
    auto result = enqueue_message(home() / "qivery" / "blocker" / "perch", "a", "b");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
}

TEST_F(SpoolTest, ManyWritersOpeningABrandNewSpoolAllSucceed) {
    constexpr int kRounds = 4;
    constexpr int kWriters = 8;
    // Creating the file and its table can be contested only once for each spool, so every round
    // uses a new directory to repeat the race.
    for (int round = 0; round < kRounds; ++round) {
        fs::path dir = home() / "qivery" / ("fresh-" + std::to_string(round));
        std::atomic<bool> go{false};
        std::vector<std::string> errors(kWriters);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads start; the rest is shared by reference and outlives them thanks to the
            // joins.
            writers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                auto done = enqueue_message(dir, "w" + std::to_string(i), "hi");
                if (!done) errors[i] = done.error().message;
            });
        }
        // Releases the waiting writers together, after the last one has been created.
        go = true;
        for (auto& writer : writers) writer.join();
        for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " writer " << i;
        // The count shows that each message was stored exactly once, which the absence of errors
        // alone would not prove.
        EXPECT_EQ(count_pending(dir).value_or(-1), kWriters);
    }
}

TEST_F(SpoolTest, ByIdResolvesThePerchAndRefusesBadIds) {
    ASSERT_TRUE(enqueue_message_by_id("lead-w3", "lead", "work"));
    // The id "lead-w3" resolves to a directory nested under "lead", not to one beside it. The file
    // check pins that path, and the calls after it must all reach the same spool.
    fs::path nested = home() / "qivery" / "lead" / "nested" / "lead-w3";
    EXPECT_TRUE(path_exists(nested / "spool.db"));
    EXPECT_EQ(count_pending_by_id("lead-w3").value_or(-1), 1);
    EXPECT_EQ(peek_undelivered_by_id("lead-w3")->size(), 1u);
    EXPECT_EQ(*drain_messages_by_id("lead-w3"), std::vector<std::string>{"__REPLY_TO__:lead\nwork"});
    ASSERT_TRUE(enqueue_message_by_id("lead-w3", "", "again"));
    EXPECT_EQ(drain_messages_timed_by_id("lead-w3")->size(), 1u);

    // These are the ids that could not serve as a single directory name: empty, the two dot names,
    // both kinds of separator, and a colon. Joined to a path unchecked, ".." or "a/b" would lead
    // to a different directory.
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
        SCOPED_TRACE(bad);
        // Each function must return the validator's own message, so the id is checked before any
        // file is opened and callers see the same wording everywhere.
        std::string want = validate_perch_id(bad).error();
        EXPECT_EQ(enqueue_message_by_id(bad, "x", "y").error().message, want);
        EXPECT_EQ(drain_messages_by_id(bad).error().message, want);
        EXPECT_EQ(drain_messages_timed_by_id(bad).error().message, want);
        EXPECT_EQ(count_pending_by_id(bad).error().message, want);
        EXPECT_EQ(peek_undelivered_by_id(bad).error().message, want);
    }
    // Only the valid perch got a directory.
    std::vector<std::string> entries;
    // The listing shows that the refused ids left nothing behind. The valid perch adds only "lead"
    // at this level because its own directory is nested inside.
    for (const auto& entry : fs::directory_iterator(home() / "qivery")) entries.push_back(path_text(entry.path().filename()));
    EXPECT_EQ(entries, std::vector<std::string>{"lead"});
}

}  // namespace
}  // namespace qiv

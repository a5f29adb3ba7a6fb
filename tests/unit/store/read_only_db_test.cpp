/*
 * Runs read_database against three kinds of file: a WAL database whose writers have closed, one
 * that a writer still holds open, and a file that is plain text. Each test passes a callback that
 * counts the message rows, so success shows that SQL really ran on the opened handle. Directory
 * listings taken around a read show whether it left files beside the database.
 */
#include "store/read_only_db.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "store/spool.h"
#include "test_support.h"

namespace qiv {
namespace {

using qiv::testing::TempHomeTest;

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The count goes out through the reference because the callback's own result carries just success
// or an error. A SELECT that yields no row gives -1, which cannot be mistaken for an empty table.
SpoolResult<void> count_messages(sqlite3* db, std::int64_t& count) {
    auto stmt = sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM messages");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    count = *row ? stmt->column_int64(0) : -1;
    return {};
}

using ReadOnlyDbTest = TempHomeTest;

TEST_F(ReadOnlyDbTest, ClosedWalDatabaseIsReadWithoutCompanionFiles) {
    const auto dir = root() / "perch";
    ASSERT_TRUE(enqueue_message(dir, "a", "one"));
    ASSERT_TRUE(enqueue_message(dir, "b", "two"));
    const auto before = names_in(dir);
    ASSERT_EQ(before.count("spool.db-wal"), 0u) << "the writer's close removes its WAL";

    std::int64_t count = 0;
    auto read = read_database(dir / "spool.db", [&](sqlite3* db) { return count_messages(db, count); });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(count, 2);
    // Comparing whole listings catches a leftover -wal or -shm file as well as a file the read
    // removed.
    EXPECT_EQ(names_in(dir), before);
}

TEST_F(ReadOnlyDbTest, OpenWalDatabaseIsReadThroughItsWal) {
    const auto dir = root() / "perch";
    ASSERT_TRUE(enqueue_message(dir, "a", "one"));
    // A writer holding its connection keeps the WAL, whose rows a read must see.
    auto writer = open_spool(dir);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(sqlite::exec(writer->get(), "PRAGMA wal_autocheckpoint = 0"));
    // Row two is committed while writer is still open, so no last close folds the WAL back into
    // the main file. A read that looked at the main file alone could miss it.
    ASSERT_TRUE(enqueue_message(dir, "b", "two"));
    std::int64_t count = 0;
    auto read = read_database(dir / "spool.db", [&](sqlite3* db) { return count_messages(db, count); });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(count, 2);
}

TEST_F(ReadOnlyDbTest, NotADatabaseIsCorrupt) {
    const auto file = root() / "spool.db";
    qiv::testing::spit(file, "plain text, long enough to look like a header of something else entirely");
    std::int64_t count = 0;
    auto read = read_database(file, [&](sqlite3* db) { return count_messages(db, count); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ReadFailure::Kind::corrupt);
    EXPECT_EQ(names_in(root()), (std::set<std::string>{"spool.db"}));
}

}  // namespace
}  // namespace qiv

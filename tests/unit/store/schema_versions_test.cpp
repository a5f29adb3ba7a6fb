// Every earlier layout of the spool and the registry, as releases before schema
// versions left them, comes up to the current one at its first open, rows intact,
// and stays usable by those releases' statements.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/registry.h"
#include "store/spool.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// An empty statement list means that no file is written at all, so the code under test starts from
// nothing.
struct Layout {
    std::string name;
    std::vector<std::string> statements;  // what the earlier release left in the file
};

// Writes through the bare SQLite wrapper and not through open_spool or open_registry, since those
// would bring the layout up to date before the test could look at it. The statements run in order,
// so a table must come before its indexes and rows.
void write_layout(const fs::path& file, const Layout& layout) {
    fs::create_directories(file.parent_path());
    auto db = sqlite::open_wal(file);
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& statement : layout.statements) {
        auto done = sqlite::exec(db->get(), statement.c_str());
        ASSERT_TRUE(done) << statement << ": " << done.error().message;
    }
}

// Names come back in table order, so comparing them also checks where an added column ended up. A
// failure gives an empty list, which matches no expected one.
std::vector<std::string> column_names(const fs::path& file, const char* table) {
    auto db = sqlite::open_wal(file);
    if (!db) return {};
    return sqlite::table_columns(db->get(), table).value_or(std::vector<std::string>{});
}

// Reads SQLite's user_version, the number kept in the database file that marks its layout. A
// failure gives -1, a value none of the tests expects.
int version_of(const fs::path& file) {
    auto db = sqlite::open_wal(file);
    if (!db) return -1;
    return sqlite::user_version(db->get()).value_or(-1);
}

/// Every row of `select`, its columns joined with '|'.
std::vector<std::string> rows_of(const fs::path& file, const std::string& select) {
    // An open that fails gives no rows, but a statement that does not prepare gives one row
    // holding the error. This matters for the INDEXED BY check below: SQLite refuses to prepare
    // such a statement when the named index is missing or unusable, so a result expected to be
    // empty turns into a visible mismatch.
    std::vector<std::string> rows;
    auto db = sqlite::open_wal(file);
    if (!db) return rows;
    auto stmt = sqlite::Statement::prepare(db->get(), select);
    if (!stmt) return {"cannot prepare: " + stmt.error().message};
    while (stmt->step().value_or(false)) {
        std::string row;
        // The loop stops at the first column without text, which is how it finds the end of a
        // shorter row; eight is its upper limit. An empty string still counts as text, so id 2
        // with sender '' and body 'two' begins "2||two".
        for (int column = 0; column < 8; ++column) {
            auto text = stmt->column_text(column);
            if (!text) break;
            row += (column > 0 ? "|" : "") + *text;
        }
        rows.push_back(row);
    }
    return rows;
}

using SchemaVersionsTest = testing::TempHomeTest;

// The oldest table here, with neither delivered nor deferred. The upgrade has to add both, and
// throttled_until as well.
constexpr const char* kFirstSpool =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)";
// The later table, which lacks only throttled_until. The layouts built on it differ in their
// indexes and in whether a version is set.
constexpr const char* kFullSpool =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

TEST_F(SchemaVersionsTest, EveryEarlierSpoolComesUpToTheCurrentVersion) {
    // The layouts run from oldest to newest. Those with a file hold the same two rows, so one
    // expected result serves them all, and the empty sender in the second row checks that a blank
    // value survives the upgrade.
    const Layout layouts[] = {
        {"no file", {}},
        {"first table",
         {kFirstSpool, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 7)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two', 8)"}},
        {"delivered only",
         {"CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
          "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)",
          "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'one', 7, 0)",
          "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('', 'two', 8, 0)"}},
        {"both columns, no indexes",
         {kFullSpool, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 7)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two', 8)"}},
        {"indexes, no version",
         {kFullSpool, "CREATE INDEX messages_pending ON messages(id) WHERE delivered = 0",
          "CREATE INDEX messages_expiring ON messages(id) WHERE ttl_seconds > 0",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 7)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two', 8)"}},
        {"version 1",
         {kFullSpool, "CREATE INDEX messages_pending ON messages(id) WHERE delivered = 0",
          "CREATE INDEX messages_expiring ON messages(id) WHERE ttl_seconds > 0",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 7)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two', 8)", "PRAGMA user_version = 1"}},
    };
    // SQLite appends an added column at the end of the table. Upgrades must therefore add
    // delivered, deferred and throttled_until in this order for an old spool to end up with the
    // same column order as a new one.
    const std::vector<std::string> columns{"id",        "from_id",  "body",           "created_at", "ttl_seconds",
                                           "delivered", "deferred", "throttled_until"};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Subtracting the array's start from the element's address gives its index, so the perches
        // are p0 to p5 and no layout sees another's file. This works because the loop takes each
        // layout by reference.
        const fs::path perch = home() / "qivery" / ("p" + std::to_string(&layout - layouts));
        const fs::path file = perch / "spool.db";
        // For "no file" even the perch directory is missing here, so open_spool has to create it.
        if (!layout.statements.empty()) write_layout(file, layout);

        auto opened = open_spool(perch);
        ASSERT_TRUE(opened) << opened.error().message;
        // Lets go of the spool's connection before the helpers open their own, so what they see is
        // what was left in the file.
        opened->reset();
        EXPECT_EQ(version_of(file), 2);
        EXPECT_EQ(column_names(file, "messages"), columns);
        // The result must be the same five indexes whether the layout began with none or with two.
        // An INTEGER PRIMARY KEY is the rowid itself and needs no index, so no automatic one shows
        // up in the list.
        EXPECT_EQ(rows_of(file, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
                  (std::vector<std::string>{"messages_expiring", "messages_held", "messages_pending",
                                            "messages_sender_time", "messages_throttled"}));
        if (!layout.statements.empty()) {
            // The rows were inserted without the newer columns, so the zeros at the end are their
            // defaults. They leave both messages pending, neither deferred nor throttled.
            EXPECT_EQ(rows_of(file,
                              "SELECT id, from_id, body, created_at, delivered, deferred, throttled_until FROM messages"),
                      (std::vector<std::string>{"1|a|one|7|0|0|0", "2||two|8|0|0|0"}));
        }
        // The previous release's open takes its quick path only where this prepares.
        EXPECT_EQ(rows_of(file,
                          "SELECT delivered, deferred FROM messages INDEXED BY messages_pending WHERE delivered = 0 "
                          "UNION ALL SELECT delivered, deferred FROM messages INDEXED BY messages_expiring WHERE "
                          "ttl_seconds > 0 LIMIT 0"),
                  std::vector<std::string>{});
        // A new message must work beside the old rows: the two from the layout plus this one make
        // 3, or just 1 where there was no file.
        ASSERT_TRUE(enqueue_message(perch, "b", "three"));
        EXPECT_EQ(count_pending(perch).value_or(-1), layout.statements.empty() ? 1 : 3);
    }
}

TEST_F(SchemaVersionsTest, EveryEarlierRegistryComesUpToVersionOne) {
    const Layout layouts[] = {
        {"no file", {}},
        {"agents table, no version",
         {"CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT NOT "
          "NULL)",
          "INSERT INTO agents VALUES ('old', '127.0.0.1:4000', 12, 'then')"}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A directory for each layout, q0 and q1, keeps the two registries apart.
        const fs::path dir = home() / ("q" + std::to_string(&layout - layouts));
        const fs::path file = dir / ".registry";
        if (!layout.statements.empty()) write_layout(file, layout);
        // The "no file" case skips write_layout, which would have made the directory, and the
        // registry does not create it by itself.
        fs::create_directories(dir);

        // Registering is the first open of the old file by the current code, so the upgrade has to
        // happen inside this call.
        ASSERT_TRUE(register_agent("new", platform::Ipv4Address{0x7F000001, 4001}, dir));
        EXPECT_EQ(version_of(file), 1);
        EXPECT_EQ(column_names(file, "agents"), (std::vector<std::string>{"id", "address", "pid", "started"}));
        EXPECT_EQ(lookup_address("new", dir), "127.0.0.1:4001");
        // The old row must still be readable through the normal lookup after the upgrade, with its
        // pid of 12.
        if (!layout.statements.empty()) {
            EXPECT_EQ(lookup_pid("old", dir), 12u);
        }
    }
}

// A file a newer release brought past this one's version is its to change: this
// release uses it as it is, and neither touches its layout nor lowers its version.
// (A later version holds every column of the earlier ones.)
TEST_F(SchemaVersionsTest, ALaterVersionIsLeftAsItIs) {
    const fs::path perch = home() / "qivery" / "lead";
    // The file has the columns this release needs but none of its indexes, plus a table it does
    // not know and version 9. An upgrade run by mistake would show itself by creating indexes or
    // by setting the version back to 2.
    write_layout(perch / "spool.db",
                 {"newer",
                  {kFullSpool, "ALTER TABLE messages ADD COLUMN throttled_until INTEGER NOT NULL DEFAULT 0",
                   "CREATE TABLE later (x INTEGER)", "PRAGMA user_version = 9"}});
    // The write must succeed without the missing indexes, so enqueueing may rely on the columns
    // but not on the indexes.
    ASSERT_TRUE(enqueue_message(perch, "a", "one"));
    EXPECT_EQ(version_of(perch / "spool.db"), 9);
    // An empty list proves that the open added nothing: the raw layout had no indexes, and none
    // may appear.
    EXPECT_EQ(rows_of(perch / "spool.db", "SELECT name FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::string>{});
    EXPECT_EQ(count_pending(perch).value_or(-1), 1);
}

}  // namespace
}  // namespace qiv

/*
 * Builds earlier layouts of received.db by hand, opens each through ReceivedIds and then looks at
 * the file through a second SQLite connection. A new layout needs only another row in the table.
 */
#include "relay/received_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv::relay {
namespace {

using ReceivedIdsTest = testing::TempHomeTest;

// Every layout a release before schema versions left comes up to version 1 with
// the ids it remembers.
TEST_F(ReceivedIdsTest, EveryEarlierFileComesUpToVersionOne) {
    // The present time keeps the row's age out of the question whether its id is still known.
    const std::string now = std::to_string(wall_clock_secs());
    struct Layout {
        std::string name;
        std::vector<std::string> statements;
    };
    const Layout layouts[] = {
        {"no file", {}},
        {"received table, no version",
         {"CREATE TABLE received (id TEXT PRIMARY KEY, at INTEGER NOT NULL)",
          "INSERT INTO received (id, at) VALUES ('qiv-box2-1-1', " + now + ")"}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // The reference points into the array, so the subtraction gives the index: directories r0
        // and r1, one per layout.
        const std::filesystem::path dir = home() / ("r" + std::to_string(&layout - layouts));
        std::filesystem::create_directories(dir);
        {
            // This handle closes with the block, before ReceivedIds opens the database.
            auto db = sqlite::open_wal(dir / "received.db");
            ASSERT_TRUE(db) << db.error().message;
            for (const auto& statement : layout.statements) ASSERT_TRUE(sqlite::exec(db->get(), statement.c_str()));
        }

        auto received = ReceivedIds::open(dir);
        ASSERT_TRUE(received) << received.error().message;
        // The old id is expected only where a statement seeded it.
        EXPECT_EQ(received->contains("qiv-box2-1-1").value_or(false), !layout.statements.empty());
        ASSERT_TRUE(received->add("qiv-box2-1-2"));
        EXPECT_TRUE(received->contains("qiv-box2-1-2").value_or(false));

        auto db = sqlite::open_wal(dir / "received.db");
        ASSERT_TRUE(db);
        // The -1 keeps a failed read from passing as a version.
        EXPECT_EQ(sqlite::user_version(db->get()).value_or(-1), 1);
        EXPECT_EQ(sqlite::table_columns(db->get(), "received").value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{"id", "at"}));
    }
}

}  // namespace
}  // namespace qiv::relay

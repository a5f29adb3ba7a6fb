// The delivered rows a listener keeps for messages it printed straight off the
// wire: written together a moment later, written before it ends, and never
// hiding from it a row that someone else put in its spool meanwhile.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qiv_fixture.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using HistoryRowsTest = QivCliTest;

constexpr auto kDelivery = 10s;

std::int64_t delivered_rows(const fs::path& perch_dir) {
    auto connection = open_spool(perch_dir);
    if (!connection) return -1;
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_prepare_v2(connection->get(), "SELECT COUNT(*) FROM messages WHERE delivered = 1", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}

TEST_F(HistoryRowsTest, RowsAreWrittenAMomentLaterAndBeforeTheListenerEnds) {
    ChildProcess& listener = start_listener("lead");
    for (const char* body : {"one", "two", "three"}) ASSERT_EQ(run({"send", "lead", body, "--from", "x"}).exit_code, 0);
    ASSERT_TRUE(listener.wait_for_stdout(">three</EVENT>", kDelivery));
    EXPECT_TRUE(wait_until([&] { return delivered_rows(perch_dir("lead")) == 3; }, kDelivery));

    // Interrupted the instant its line is out: the row is written on the way out.
    ASSERT_EQ(run({"send", "lead", "last", "--from", "x"}).exit_code, 0);
    ASSERT_TRUE(listener.wait_for_stdout(">last</EVENT>", kDelivery));
    listener.interrupt();
    EXPECT_EQ(listener.wait_exit(kEndTimeout), 0);
    EXPECT_EQ(delivered_rows(perch_dir("lead")), 4);
}

// The listener trusts its spool's stamps after writing history rows of its own.
// A row that another process writes right after, leaving the stamps as they were
// (same size, and a clock too coarse to tell the times apart: forced here), is
// found through the .has-messages mark every writer leaves, whether the marker
// is new or one left from long ago is made again.
TEST_F(HistoryRowsTest, ARowWrittenRightAfterTheListenersOwnIsFoundThroughItsMark) {
    for (const bool old_marker : {false, true}) {
        SCOPED_TRACE(old_marker ? "an old marker made again" : "a new marker");
        const std::string id = old_marker ? "old" : "new";
        const fs::path marker = perch_dir(id) / ".has-messages";
        ChildProcess& listener = start_listener(id);
        if (old_marker) {
            spit(marker, "");
            fs::last_write_time(marker, fs::last_write_time(marker) - 10s);
        }
        // Past the time the spool's stamps take to settle, so that the listener
        // trusts them when it writes its own rows.
        std::this_thread::sleep_for(3s);
        ASSERT_EQ(run({"send", id, "printed", "--from", "x"}).exit_code, 0);
        ASSERT_TRUE(listener.wait_for_stdout(">printed</EVENT>", kDelivery));
        ASSERT_TRUE(wait_until([&] { return delivered_rows(perch_dir(id)) == 1; }, kDelivery));
        std::this_thread::sleep_for(300ms);

        const fs::path db = perch_dir(id) / "spool.db";
        const auto time_before = fs::last_write_time(db);
        const auto size_before = fs::file_size(db);
        ASSERT_TRUE(SpoolSession(perch_dir(id)).enqueue("y", "spooled"));
        fs::last_write_time(db, time_before);
        if (fs::file_size(db) != size_before || fs::exists(perch_dir(id) / "spool.db-wal")) {
            GTEST_SKIP() << "the write changed the spool's size; the stamps tell it apart on their own";
        }
        EXPECT_TRUE(listener.wait_for_stdout(">spooled</EVENT>", kDelivery)) << listener.stderr_text();
    }
}

}  // namespace
}  // namespace qiv::testing

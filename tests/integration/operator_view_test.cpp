// The operator's commands against real listeners: status, peek, the pulse list and
// cancel, stop, and the project history a restart keeps.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "platform/platform.h"
#include "platform/timestamp.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"
#include "relay/relay_claim.h"
#include "store/registry.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using OperatorViewTest = QivCliTest;
using Json = nlohmann::ordered_json;

/// Every path under the directory (files and directories), as text. A running
/// listener's own spool connections come and go with their WAL companions, so
/// those are left out for the perches named in `busy_dirs`.
std::set<std::string> tree(const fs::path& dir, const std::vector<std::string>& busy_dirs = {}) {
    std::set<std::string> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Lexical: a WAL companion may vanish while the tree is walked.
        std::string path = it->path().lexically_relative(dir).generic_string();
        bool companion = path.ends_with("spool.db-wal") || path.ends_with("spool.db-shm");
        bool busy = std::any_of(busy_dirs.begin(), busy_dirs.end(),
                                [&](const std::string& busy_dir) { return path.starts_with(busy_dir + "/spool.db"); });
        if (!(companion && busy)) paths.insert(path);
    }
    return paths;
}

const Json* perch_in(const Json& report, const std::string& id) {
    for (const auto& perch : report["perches"]) {
        if (perch["id"] == id) return &perch;
    }
    return nullptr;
}

/// Runs a query on a spool with a connection of its own (for rows qiv never writes).
void exec_sql(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.string().c_str(), &db), SQLITE_OK);
    // The running listener drains the spool now and then; wait for its lock.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::int64_t count_rows(const fs::path& db_file) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(db_file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

TEST_F(OperatorViewTest, StatusShowsEveryKindOfPerchAndWritesNothing) {
    ChildProcess& lead = start_listener("lead");
    // A nested psyche perch keeps only its pid in its record.
    ChildProcess& psyche =
        start({"poll", "lead-psyche", "listen", "--poll-interval-ms", "100", "--psyche", "--parent", "lead"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir("lead") / "nested" / "lead-psyche" / ".idle-ready"); },
                           kStartTimeout))
        << psyche.stderr_text();
    ChildProcess& gone = start_listener("gone");
    ChildProcess& done = start_listener("done");
    ASSERT_TRUE(lead.running() && psyche.running() && gone.running() && done.running());
    gone.signal(9);  // a listener that dies without tidying up
    ASSERT_TRUE(gone.wait_exit(kEndTimeout).has_value());
    ASSERT_EQ(run({"stop", "done", "--wait"}).exit_code, 0);  // one that ends in order
    ASSERT_EQ(done.wait_exit(kEndTimeout), 0);
    // A record whose pid was marked busy by a listener that has ended.
    spit(perch_dir("marked") / "info.json",
         R"({"qiv_id":"marked","started":"2026-12-15 07:30:01 PST","mode":"msg","pid":"BUSY","session_id":"s","state":"listener"})");
    const std::string long_id(60, 'x');
    ASSERT_EQ(run({"alarm", long_id, "--in", "3600", std::string(150, 'y')}).exit_code, 0);

    ASSERT_EQ(run({"send", "quiet", "--from", "lead", "first"}).exit_code, 0);
    ASSERT_EQ(run({"send", "quiet", "second"}).exit_code, 0);
    ASSERT_EQ(run({"alarm", "lead", "--in", "7200", "later"}).exit_code, 0);
    ASSERT_EQ(run({"alarm", "lead", "--in", "3600", "stand-up meeting"}).exit_code, 0);
    spit(perch_dir("broken") / "spool.db", "this is not a database, only some text that fills a page or so");

    const std::vector<std::string> live_spools{"qivery/lead", "qivery/lead/nested/lead-psyche"};
    const auto before = tree(home(), live_spools);
    RunResult table = run({"status"});
    RunResult wide = run({"status", "--wide"});
    RunResult json = run({"status", "--json"});
    RunResult one = run({"status", "lead"});
    EXPECT_EQ(tree(home(), live_spools), before) << "status must not create anything";

    ASSERT_EQ(table.exit_code, 0) << table.err;
    auto lines = lines_with(table.out, "");
    ASSERT_GE(lines.size(), 9u) << table.out;
    EXPECT_TRUE(lines[0].starts_with("ID ")) << table.out;
    // Sorted by id; every column starts at the same place on every line, and no
    // line is wider than 100 columns.
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < lines.size(); ++i) ids.push_back(lines[i].substr(0, lines[i].find(' ')));
    EXPECT_EQ(ids, (std::vector<std::string>{"broken", "done", "gone", "lead", "lead-psyche", "marked", "quiet",
                                             std::string(21, 'x') + "..."}))
        << table.out;
    const auto liveness_column = lines[0].find("LISTENER");
    for (const auto& line : lines) {
        EXPECT_NE(line.substr(liveness_column, 1), " ") << table.out;
        EXPECT_LE(line.size(), 100u) << line;
    }
    EXPECT_NE(lines_with(table.out, "gone ")[0].find(" dead "), std::string::npos) << table.out;
    EXPECT_NE(lines_with(table.out, "done ")[0].find(" stopped "), std::string::npos) << table.out;
    EXPECT_NE(lines_with(table.out, "broken ")[0].find(" corrupt "), std::string::npos) << table.out;
    EXPECT_EQ(lines_with(table.out, "BUSY").size(), 0u) << table.out;
    // The next pulse in local time with the zone's own abbreviation.
    Json report = Json::parse(json.out);
    const Json* lead_row = perch_in(report, "lead");
    ASSERT_NE(lead_row, nullptr) << json.out;
    const auto next_epoch = (*lead_row)["pulses"][0]["epoch"].get<std::int64_t>();
    EXPECT_NE(lines_with(table.out, "lead ")[0].find(zoned_time_text(next_epoch, ShownSeconds::no) + " stand"),
              std::string::npos)
        << table.out;

    ASSERT_EQ(wide.exit_code, 0) << wide.err;
    EXPECT_TRUE(wide.out.starts_with("ID ")) << wide.out;
    EXPECT_NE(lines_with(wide.out, "")[0].find(" KIND "), std::string::npos) << wide.out;
    // The whole pulse text, however long (the narrow table cuts it).
    EXPECT_TRUE(lines_with(wide.out, long_id + " ")[0].ends_with(" " + std::string(150, 'y'))) << wide.out;
    EXPECT_NE(lines_with(wide.out, "lead ")[0].find(zoned_time_text(next_epoch) + " stand-up meeting"),
              std::string::npos)
        << wide.out;
    EXPECT_NE(lines_with(wide.out, "lead ")[0].find((*lead_row)["address"].get<std::string>()), std::string::npos)
        << wide.out;

    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ((*lead_row)["kind"], "flat");
    const std::regex iso_time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match((*lead_row)["started"].get<std::string>(), iso_time)) << json.out;
    EXPECT_TRUE(std::regex_match((*lead_row)["pulses"][0]["time"].get<std::string>(), iso_time)) << json.out;
    EXPECT_EQ((*lead_row)["listener"], "alive");
    EXPECT_EQ((*lead_row)["pid"], lead.pid());
    EXPECT_TRUE((*lead_row)["address"].is_string());
    EXPECT_EQ((*lead_row)["idle"], true);
    ASSERT_EQ((*lead_row)["pulses"].size(), 2u);
    EXPECT_EQ((*lead_row)["pulses"][0]["message"], "stand-up meeting");  // due order, not file order
    const Json* psyche_row = perch_in(report, "lead-psyche");
    ASSERT_NE(psyche_row, nullptr);
    EXPECT_EQ((*psyche_row)["kind"], "psyche");
    EXPECT_EQ((*psyche_row)["parent"], "lead");
    EXPECT_EQ((*psyche_row)["pid"], psyche.pid());
    EXPECT_EQ((*psyche_row)["listener"], "alive");
    EXPECT_EQ((*perch_in(report, "gone"))["listener"], "dead");
    EXPECT_EQ((*perch_in(report, "done"))["listener"], "stopped");
    EXPECT_EQ((*perch_in(report, "done"))["pid"], done.pid());
    EXPECT_EQ((*perch_in(report, "marked"))["listener"], "stopped");
    EXPECT_EQ((*perch_in(report, "marked"))["pid"], nullptr);
    EXPECT_EQ((*perch_in(report, "marked"))["started"], pulse_time_text(1797348601));
    EXPECT_EQ((*perch_in(report, "quiet"))["spool"]["waiting"], 2);
    EXPECT_EQ((*perch_in(report, "quiet"))["listener"], "none");
    // Idle or busy is a running listener's agent's; without one there is neither.
    for (const char* id : {"gone", "done", "marked", "quiet"}) EXPECT_EQ((*perch_in(report, id))["idle"], nullptr) << id;
    EXPECT_EQ((*perch_in(report, "broken"))["spool"]["state"], "unreadable");

    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(one.out.starts_with("lead (flat)\n")) << one.out;
    EXPECT_NE(one.out.find("stand-up meeting"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("later"), std::string::npos) << one.out;

}

TEST_F(OperatorViewTest, StatusAndPeekOfAnUnknownPerchFailAlikeAndCreateNoHome) {
    RunResult status = run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("No perches"), std::string::npos) << status.out;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", "nobody"}, {"peek", "nobody"}, {"alarm", "nobody", "--list"}, {"alarm", "nobody", "--cancel", "1"}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        RunResult unknown = run(args);
        EXPECT_EQ(unknown.exit_code, 1);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "qiv: no perch nobody under " + display_path(home()) + "\n");
    }
    EXPECT_FALSE(fs::exists(home()));

    // A perch that so far only has a pulse is known to both.
    ASSERT_EQ(run({"alarm", "newbie", "--in", "3600", "hello"}).exit_code, 0);
    EXPECT_EQ(run({"peek", "newbie"}).out, "No undelivered messages for newbie.\n");
    RunResult one = run({"status", "newbie"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_NE(one.out.find("1 pending"), std::string::npos) << one.out;
}

TEST_F(OperatorViewTest, ForgetRemovesAPerchNothingUsesAndSaysWhatItDropped) {
    ChildProcess& lead = start_listener("lead");
    RunResult busy = run({"forget", "lead", "--force"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "qiv: a listener is running for lead (pid " + std::to_string(lead.pid()) +
                            "); stop it first: qiv stop lead --wait\n");

    // A mistyped send and a pulse for the same mistake.
    ASSERT_EQ(run({"send", "laed", "review done"}).exit_code, 0);
    ASSERT_EQ(run({"alarm", "laed", "--in", "3600", "check"}).exit_code, 0);
    RunResult kept = run({"forget", "laed"});
    EXPECT_EQ(kept.exit_code, 1);
    EXPECT_EQ(kept.err, "qiv: laed holds 1 undelivered message and 1 pending pulse; qiv forget laed --force drops them\n");
    EXPECT_TRUE(fs::exists(perch_dir("laed") / "spool.db"));
    RunResult forced = run({"forget", "laed", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.out, "Forgot laed; dropped 1 undelivered message and 1 pending pulse.\n");
    EXPECT_FALSE(fs::exists(perch_dir("laed")));
    EXPECT_FALSE(fs::exists(pulse_file("laed")));

    // A listener that died leaves its registry row; forgetting takes that too.
    ChildProcess& gone = start_listener("gone");
    gone.signal(9);
    ASSERT_TRUE(gone.wait_exit(kEndTimeout).has_value());
    RunResult dead = run({"forget", "gone"});
    EXPECT_EQ(dead.exit_code, 0) << dead.err;
    EXPECT_EQ(dead.out, "Forgot gone.\n");
    EXPECT_FALSE(lookup_address("gone", qivery()).has_value());

    // Perches nested under another go first.
    ASSERT_EQ(run({"send", "crew-w1", "hi", "-q"}).exit_code, 0);
    RunResult parent = run({"forget", "crew", "--force"});
    EXPECT_EQ(parent.exit_code, 1);
    EXPECT_EQ(parent.err, "qiv: perches are nested under crew (crew-w1); forget them first\n");
    EXPECT_EQ(run({"forget", "crew-w1", "--force", "-q"}).exit_code, 0);
    EXPECT_EQ(run({"forget", "crew"}).exit_code, 0);

    RunResult again = run({"forget", "laed"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "qiv: no perch laed under " + display_path(home()) + "\n");
    RunResult status = run({"status"});
    EXPECT_EQ(lines_with(status.out, "").size(), 2u) << status.out;  // the header and lead
    EXPECT_TRUE(lead.running());
}

TEST_F(OperatorViewTest, PeekShowsUndeliveredOldestFirstAndMarksNothing) {
    ChildProcess& lead = start_listener("lead");
    ASSERT_TRUE(lead.running());
    // A busy agent: messages wait in the spool.
    mark_agent_busy(perch_dir("lead"));
    ASSERT_EQ(run({"send", "lead", "--from", "ink", "one\ntwo lines"}).exit_code, 0);
    ASSERT_EQ(run({"send", "lead", "--from", "quill", "second \xe2\x9c\x93"}).exit_code, 0);
    const fs::path db = perch_dir("lead") / "spool.db";
    ASSERT_TRUE(wait_until([&] { return count_rows(db) == 2; }, 10s));
    // An expired row: shown by no one, and left for a listener's own purge. The
    // listener is stopped first: a busy one still reads its spool for urgent
    // messages, and would purge the row under the count below.
    ASSERT_EQ(run({"stop", "lead", "--wait"}).exit_code, 0);
    ASSERT_EQ(lead.wait_exit(kEndTimeout), 0);
    exec_sql(db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('old', 'stale', 1000, 5)");

    const auto before = tree(home(), {"qivery/lead"});
    RunResult text = run({"peek", "lead"});
    RunResult json = run({"peek", "lead", "--json"});
    EXPECT_EQ(tree(home(), {"qivery/lead"}), before);
    EXPECT_EQ(count_rows(db), 3);

    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("from ink"), std::string::npos) << text.out;
    EXPECT_LT(text.out.find("two lines"), text.out.find("second \xe2\x9c\x93")) << text.out;
    EXPECT_EQ(text.out.find("stale"), std::string::npos) << text.out;
    ASSERT_EQ(json.exit_code, 0) << json.err;
    Json messages = Json::parse(json.out);
    ASSERT_EQ(messages.size(), 2u) << json.out;
    EXPECT_EQ(messages[0]["from"], "ink");
    EXPECT_EQ(messages[0]["body"], "one\ntwo lines");
    EXPECT_EQ(messages[0]["deferred"], false);
    EXPECT_EQ(messages[1]["from"], "quill");

    // Nothing was marked: the next listener still delivers both.
    ChildProcess& next = start_listener("lead");
    EXPECT_TRUE(next.wait_for_stdout("second \xe2\x9c\x93", 10s)) << next.stdout_text();
    EXPECT_NE(next.stdout_text().find("two lines"), std::string::npos);
}

TEST_F(OperatorViewTest, PeekOfACorruptSpoolFailsPlainly) {
    spit(perch_dir("broken") / "spool.db", "not a database at all, just text");
    RunResult peek = run({"peek", "broken"});
    EXPECT_EQ(peek.exit_code, 1);
    EXPECT_NE(peek.err.find("cannot read the spool of broken"), std::string::npos) << peek.err;
}

TEST_F(OperatorViewTest, CancelledPulseNeverFiresAndTheOthersDo) {
    ChildProcess& lead = start_listener("lead");
    ASSERT_TRUE(lead.running());
    mark_agent_busy(perch_dir("lead"));  // fired pulses stay in the spool to be seen
    // Scheduled in-process, so that the slow start of each qiv run (Wine) cannot
    // let a pulse fire before the list and the cancel have looked at it.
    const std::int64_t now = wall_clock_secs();
    ASSERT_TRUE(schedule_pulse("lead", now + 9, "keep me").has_value());
    ASSERT_TRUE(schedule_pulse("lead", now + 8, "cancel me").has_value());
    ASSERT_TRUE(schedule_pulse("lead", now + 3600, "far away").has_value());

    RunResult list = run({"alarm", "lead", "--list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    auto rows = lines_with(list.out, "");
    ASSERT_EQ(rows.size(), 3u) << list.out;
    EXPECT_TRUE(rows[0].starts_with("1  ") && rows[0].ends_with("cancel me")) << list.out;
    EXPECT_TRUE(rows[1].ends_with("keep me")) << list.out;

    RunResult cancel = run({"alarm", "lead", "--cancel", "1"});
    ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
    EXPECT_NE(cancel.out.find("cancel me"), std::string::npos) << cancel.out;

    RunResult beyond = run({"alarm", "lead", "--cancel", "7"});
    EXPECT_EQ(beyond.exit_code, 1);
    EXPECT_NE(beyond.err.find("no pending pulse 7"), std::string::npos) << beyond.err;

    // The kept pulse fires; the cancelled one (due a second earlier) never does.
    auto fired = [&] {
        auto rows = peek_undelivered_by_id("lead");
        return rows ? *rows : std::vector<SpoolRow>{};
    };
    ASSERT_TRUE(wait_until([&] { return !fired().empty(); }, 30s));
    std::this_thread::sleep_for(1500ms);
    auto spooled = fired();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_NE(spooled[0].body.find("keep me"), std::string::npos);
    auto left = load_pulse_file(pulse_file("lead")).entries;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, "far away");
}

TEST_F(OperatorViewTest, DuePulseOfARunningListenerIsNotCancelled) {
    ChildProcess& lead = start_listener("lead");
    ASSERT_TRUE(lead.running());
    // Overdue the moment it is written: the listener fires it at once, and the
    // cancel that comes after says it is too late, whichever step it meets.
    ASSERT_TRUE(schedule_pulse("lead", 1000, "overdue").has_value());
    RunResult cancel = run({"alarm", "lead", "--cancel", "1"});
    EXPECT_EQ(cancel.exit_code, 1);
    EXPECT_TRUE(cancel.err.find("is due") != std::string::npos ||
                cancel.err.find("may have fired already") != std::string::npos)
        << cancel.err;
}

TEST_F(OperatorViewTest, OverduePulseOfAStoppedPerchCanBeCancelled) {
    ASSERT_TRUE(schedule_pulse("idle", 1000, "overdue").has_value());
    ASSERT_TRUE(schedule_pulse("idle", 2000, "also overdue").has_value());
    RunResult cancel = run({"alarm", "idle", "--cancel", "2"});
    ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
    auto left = load_pulse_file(pulse_file("idle")).entries;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, "overdue");
}

TEST_F(OperatorViewTest, StopRefusesWithoutAListenerAndWaitsForOne) {
    RunResult ghost = run({"stop", "ghost"});
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_NE(ghost.err.find("no listener is running for ghost"), std::string::npos) << ghost.err;
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));

    ChildProcess& lead = start_listener("lead");
    ASSERT_TRUE(lead.running());
    RunResult stop = run({"stop", "lead", "--wait"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_NE(stop.out.find("took the request and ended"), std::string::npos) << stop.out;
    EXPECT_EQ(lead.wait_exit(kEndTimeout), 0);
    EXPECT_FALSE(fs::exists(perch_dir("lead") / ".stop"));

    // Its perch now has no listener: a second stop says so.
    EXPECT_EQ(run({"stop", "lead"}).exit_code, 1);
}

// The stop request of a nested perch lies in that perch's own directory: a flat
// folder of the same name would show up in status as a second perch.
TEST_F(OperatorViewTest, StoppingANestedPerchLeavesNoFlatFolderBehind) {
    start_listener("lead");
    ChildProcess& worker = start({"poll", "lead-w1", "listen", "--poll-interval-ms", "100"});
    const fs::path nested = perch_dir("lead") / "nested" / "lead-w1";
    ASSERT_TRUE(wait_until([&] { return fs::exists(nested / ".idle-ready") || !worker.running(); }, kStartTimeout));
    ASSERT_TRUE(worker.running()) << worker.stderr_text();
    RunResult stop = run({"stop", "lead-w1", "--wait"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_NE(stop.out.find("took the request and ended"), std::string::npos) << stop.out;
    EXPECT_EQ(worker.wait_exit(kEndTimeout), 0);
    EXPECT_FALSE(fs::exists(perch_dir("lead-w1")));

    RunResult json = run({"status", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto report = Json::parse(json.out);
    std::vector<std::string> ids;
    for (const auto& perch : report["perches"]) ids.push_back(perch["id"].get<std::string>());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "lead-w1"), 1) << json.out;
    const Json* worker_view = perch_in(report, "lead-w1");
    ASSERT_NE(worker_view, nullptr);
    EXPECT_EQ((*worker_view)["listener"], "stopped");
    EXPECT_EQ((*worker_view)["stop_requested"], false);
    EXPECT_EQ(run({"stop", "lead"}).exit_code, 0);
}

// The relay writes its times with their offset; status shows them in the reader's
// zone: ISO 8601 with the offset in JSON, the zone's own name in text.
TEST_F(OperatorViewTest, RelayTimesCarryTheirRealZone) {
    struct Case {
        const char* tz;  // nothing: the system's own zone
        const char* iso;
        const char* text;
    };
    std::vector<Case> cases;
#ifndef _WIN32
    // POSIX rules rather than zone names: no zone database needed.
    cases = {
        {"UTC0", "2026-12-17T14:09:22+00:00", "2026-12-17 14:09:22 UTC"},
        {"PST8PDT,M3.2.0,M11.1.0", "2026-12-17T06:09:22-08:00", "2026-12-17 06:09:22 PST"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-17T15:09:22+01:00", "2026-12-17 15:09:22 CET"},
        {"<+0530>-5:30", "2026-12-17T19:39:22+05:30", "2026-12-17 19:39:22 +0530"},
    };
#endif
    cases.push_back({nullptr, nullptr, nullptr});
    constexpr std::int64_t kSince = 1797516562;  // 2026-12-17T14:09:22Z
    // The relay runs while its claim is held: this test holds it.
    fs::create_directories(home() / "relay");
    auto claim = platform::try_claim(relay::relay_claim_path(home()));
    ASSERT_TRUE(claim && *claim);
    // The same instant written in another zone reads the same.
    for (const std::string since : {"2026-12-17T14:09:22Z", "2026-12-17T06:09:22-08:00"}) {
        fs::create_directories(home() / "relay");
        spit(home() / "relay" / "status.json",
             Json{{"machine", "m1"}, {"server", "nats://127.0.0.1:4222"}, {"pid", platform::current_pid()},
                  {"state", "connected"}, {"since", since}, {"published", 0}, {"delivered", 0},
                  {"last_error", "refused"}, {"last_error_at", since}}
                 .dump());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.tz ? c.tz : "system zone") + ", written as " + since);
            EnvChanges env;
            if (c.tz) env.push_back({"TZ", c.tz});
            // The system zone's figures, as this process sees them (the child shares its zone).
            const std::string iso = c.iso ? c.iso : iso_local_time(kSince);
            const std::string text = c.text ? c.text : zoned_time_text(kSince);
            RunResult json = run({"status", "--json"}, env);
            ASSERT_EQ(json.exit_code, 0) << json.err;
            auto relay = Json::parse(json.out)["relay"];
            EXPECT_EQ(relay["since"], iso) << json.out;
            EXPECT_EQ(relay["last_error_at"], iso) << json.out;
            RunResult table = run({"status"}, env);
            EXPECT_NE(table.out.find("since " + text + ")"), std::string::npos) << table.out;
            EXPECT_NE(table.out.find("last error: refused (" + text + ")"), std::string::npos) << table.out;
        }
    }
}

TEST_F(OperatorViewTest, ProjectHistorySurvivesARestart) {
    const std::string earlier =
        R"({"name":"earlier-project","branch":"main","first_seen":"2020-01-02T03:04:05Z","last_seen":"2020-01-03T03:04:05Z"})";
    spit(perch_dir("lead") / "info.json",
         R"({"qiv_id":"lead","started":"x","mode":"msg","pid":"BUSY","session_id":"s","state":"listener","project_history":[)" +
             earlier + "]}");
    ChildProcess& lead = start_listener("lead");
    ASSERT_TRUE(lead.running());
    Json record = Json::parse(slurp(perch_dir("lead") / "info.json"));
    ASSERT_TRUE(record["project_history"].is_array()) << record.dump();
    EXPECT_EQ(record["project_history"][0], Json::parse(earlier)) << record.dump();
    EXPECT_EQ(record["pid"], lead.pid());
    EXPECT_EQ(record.items().begin().key(), "qiv_id");

    RunResult status = run({"status", "lead"});
    EXPECT_NE(status.out.find("earlier-project (main)  first seen 2020-01-02T03:04:05Z"), std::string::npos)
        << status.out;
}

}  // namespace
}  // namespace qiv::testing

// The loop breaker: two agents that answer each other are held once a pair is
// over its budget; nothing is printed, nothing is lost, and a person lets the
// held messages through in order (or drops them).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/platform.h"
#include "qiv_fixture.h"
#include "store/spool.h"
#include "store/sqlite.h"

namespace qiv::testing {
namespace {

class PairBudgetTest : public QivCliTest {
protected:
    void set_budget(const std::string& json) { spit(qivery() / "settings.json", json); }

    RunResult send(const std::string& from, const std::string& to, const std::string& body) {
        return run({"send", to, body, "--from", from});
    }

    /// The bodies of `prefix`... that the listener printed, in the order it printed them.
    static std::vector<std::string> printed(ChildProcess& listener, const std::string& prefix) {
        std::vector<std::string> bodies;
        for (const auto& line : lines_with(listener.stdout_text(), ">" + prefix)) {
            const auto start = line.find(">" + prefix) + 1;
            bodies.push_back(line.substr(start, line.find("</EVENT>") - start));
        }
        return bodies;
    }

    static std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
        std::vector<std::string> bodies;
        for (int i = from; i <= to; ++i) bodies.push_back(prefix + std::to_string(i));
        return bodies;
    }

    /// The "throttled" entries of a perch's spool in `qiv status --json`.
    nlohmann::json throttled_pairs(const std::string& id) {
        RunResult status = run({"status", id, "--json"});
        auto json = nlohmann::json::parse(status.out, nullptr, false);
        if (status.exit_code != 0 || json.is_discarded() || json["perches"].empty()) return "no answer: " + status.err;
        return json["perches"][0]["spool"]["throttled"];
    }
};

constexpr std::string_view kThrottledPrefix = "queued for ";

bool says_throttled(const RunResult& sent, const std::string& from, const std::string& to, int count, int minutes) {
    const std::string head = std::string(kThrottledPrefix) + to + " (throttled: " + from + " has sent " +
                             std::to_string(count) + " messages to " + to + " in the last " +
                             std::to_string(minutes) + " min; released from ";
    return sent.exit_code == 0 && sent.out.starts_with(head) && sent.out.ends_with(")\n");
}

// lead and worker answer each other eight times; five in ten minutes is the budget.
TEST_F(PairBudgetTest, AgentsAnsweringEachOtherAreHeldAfterTheBudgetAndReleasedInOrder) {
    set_budget(R"({"pair_budget": {"messages": 5, "minutes": 10}})");
    ChildProcess& lead = start_listener("lead");
    ChildProcess& worker = start_listener("worker");
    constexpr int kRounds = 8;
    for (int i = 1; i <= kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        RunResult ping = send("lead", "worker", "ping " + std::to_string(i));
        if (i <= 5) {
            EXPECT_EQ(ping.out, "delivered to worker (shown to its agent)\n") << ping.err;
            EXPECT_TRUE(worker.wait_for_stdout(">ping " + std::to_string(i) + "</EVENT>", kEndTimeout));
        } else {
            EXPECT_TRUE(says_throttled(ping, "lead", "worker", i - 1, 10)) << ping.out << ping.err;
        }
        RunResult pong = send("worker", "lead", "pong " + std::to_string(i));
        if (i <= 5) {
            EXPECT_EQ(pong.out, "delivered to lead (shown to its agent)\n") << pong.err;
            EXPECT_TRUE(lead.wait_for_stdout(">pong " + std::to_string(i) + "</EVENT>", kEndTimeout));
        } else {
            EXPECT_TRUE(says_throttled(pong, "worker", "lead", i - 1, 10)) << pong.out << pong.err;
        }
    }
    // A listener's turn passes: still nothing of the held ones.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(printed(worker, "ping "), numbered("ping ", 1, 5));
    EXPECT_EQ(printed(lead, "pong "), numbered("pong ", 1, 5));

    const auto held = throttled_pairs("worker");
    ASSERT_TRUE(held.is_array() && held.size() == 1) << held.dump();
    EXPECT_EQ(held[0]["from"], "lead");
    EXPECT_EQ(held[0]["held"], 3);
    const std::int64_t release = held[0]["release_epoch"].get<std::int64_t>();
    EXPECT_GT(release, wall_clock_secs() + 500);
    EXPECT_LE(release, wall_clock_secs() + 600);
    RunResult table = run({"status"});
    EXPECT_EQ(lines_with(table.out, "(throttled: lead, 3 held, released from ").size(), 1u) << table.out;
    EXPECT_EQ(lines_with(table.out, "(throttled: worker, 3 held, released from ").size(), 1u) << table.out;

    RunResult released = run({"release", "worker", "--from", "lead"});
    EXPECT_EQ(released.out, "Released 3 held messages from lead to worker; its listener shows them in order.\n")
        << released.err;
    RunResult all = run({"release", "lead"});
    EXPECT_EQ(all.out, "Released 3 held messages to lead; its listener shows them in order.\n") << all.err;
    EXPECT_TRUE(worker.wait_for_stdout(">ping 8</EVENT>", kEndTimeout)) << worker.stdout_text();
    EXPECT_TRUE(lead.wait_for_stdout(">pong 8</EVENT>", kEndTimeout)) << lead.stdout_text();
    // Nothing lost, nothing twice, in the order sent.
    EXPECT_EQ(printed(worker, "ping "), numbered("ping ", 1, kRounds));
    EXPECT_EQ(printed(lead, "pong "), numbered("pong ", 1, kRounds));
    EXPECT_TRUE(throttled_pairs("worker").empty());
    EXPECT_TRUE(peek_undelivered_by_id("worker").value().empty());
}

// Without a settings file a pair may send 30 in 10 minutes; the 31st waits even for
// a listener that starts later, which prints the 30 and holds the rest.
TEST_F(PairBudgetTest, TheDefaultBudgetHoldsTheThirtyFirst) {
    for (int i = 1; i <= 30; ++i) {
        RunResult sent = send("lead", "worker", "m" + std::to_string(i));
        ASSERT_EQ(sent.out, "queued for worker (no listener running)\n") << i << sent.err;
    }
    EXPECT_TRUE(says_throttled(send("lead", "worker", "m31"), "lead", "worker", 30, 10));
    EXPECT_TRUE(says_throttled(send("lead", "worker", "m32"), "lead", "worker", 31, 10));
    ChildProcess& worker = start_listener("worker");
    EXPECT_TRUE(worker.wait_for_stdout(">m30</EVENT>", kEndTimeout)) << worker.stdout_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(printed(worker, "m"), numbered("m", 1, 30));
    RunResult dropped = run({"drop", "worker", "--from", "lead", "--throttled"});
    EXPECT_EQ(dropped.out, "Dropped 2 held messages from lead to worker.\n") << dropped.err;
    EXPECT_TRUE(peek_undelivered_by_id("worker").value().empty());
    EXPECT_EQ(run({"release", "worker"}).out, "Nothing held for worker.\n");
}

// Who is held when a budget of 2 in 10 minutes is in force, after 4 sends.
TEST_F(PairBudgetTest, OnlyPerchesOverABudgetInForceAreHeld) {
    struct Case {
        std::string name;
        std::string settings;  // written before the sends; "" leaves the last one
        std::string from;
        int held;  // of 4 sends
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"a perch", R"({"pair_budget": {"messages": 2, "minutes": 10}})", "a", 2, ""},
        {"a person", "", "human", 0, ""},
        {"nobody named", "", "", 0, ""},
        {"budget off", R"({"pair_budget": {"messages": 0, "minutes": 10}})", "b", 0, ""},
        {"a changed budget", R"({"pair_budget": {"messages": 3, "minutes": 10}})", "c", 1, ""},
        {"a broken file: the default", R"({"pair_budget": )", "d", 0, "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.settings.empty()) set_budget(c.settings);
        int held = 0;
        for (int i = 1; i <= 4; ++i) {
            RunResult sent = c.from.empty() ? run({"send", "t", "x"}) : send(c.from, "t", "x");
            EXPECT_EQ(sent.exit_code, 0) << sent.err;
            if (sent.out.find("(throttled: ") != std::string::npos) ++held;
            if (!c.warning.empty()) {
                EXPECT_NE(sent.err.find(c.warning), std::string::npos) << sent.err;
            }
        }
        EXPECT_EQ(held, c.held);
    }
}

// A listener wakes for a held message's release on its own, with nothing else
// arriving, and prints it then and not before.
TEST_F(PairBudgetTest, AHeldMessageIsPrintedWhenItsReleaseComes) {
    const std::int64_t release = wall_clock_secs() + 4;
    {
        auto db = open_spool(perch_dir("worker"));
        ASSERT_TRUE(db) << db.error().message;
        const std::string insert =
            "INSERT INTO messages (from_id, body, created_at, throttled_until) VALUES ('lead', 'held one', " +
            std::to_string(release - 600) + ", " + std::to_string(release) + ")";
        ASSERT_TRUE(sqlite::exec(db->get(), insert.c_str()));
    }
    // Waits of a minute: only the release can end one in time.
    ChildProcess& worker = start({"poll", "worker", "listen", "--poll-interval-ms", "60000"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(perch_dir("worker") / ".idle-ready"); }, kStartTimeout))
        << worker.stderr_text();
    while (wall_clock_secs() < release - 1) {
        EXPECT_TRUE(printed(worker, "held ").empty()) << worker.stdout_text();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(worker.wait_for_stdout(">held one</EVENT>", kEndTimeout)) << worker.stdout_text();
    EXPECT_GE(wall_clock_secs(), release);
}

// A perch's own pulses never wait for a budget, however many fall due at once.
TEST_F(PairBudgetTest, PulsesAreNeverHeld) {
    set_budget(R"({"pair_budget": {"messages": 1, "minutes": 10}})");
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(run({"alarm", "worker", "--at", "1000", "reminder " + std::to_string(i)}).exit_code, 0);
    }
    ChildProcess& worker = start_listener("worker");
    EXPECT_TRUE(wait_until([&] { return printed(worker, "reminder ").size() == 3; }, kEndTimeout))
        << worker.stdout_text();
}

}  // namespace
}  // namespace qiv::testing

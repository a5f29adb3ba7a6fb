// The pair budget in a target's spool: what counts, when a held message is
// released, that held ones keep their order, and a person's release and drop.
#include "store/pair_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "perch/home.h"
#include "store/spool.h"
#include "store/spool_view.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv {
namespace {

// Calls throttle_for as a plain function with now fixed at 1000, so no spool or clock is involved.
// Ten minutes are 600 seconds, which makes each expected release a sum that can be checked by
// hand.
TEST(ThrottleFor, HoldsOnlyWhatTheWindowHasNoRoomForAndKeepsOrder) {
    const PairBudget three_in_ten{.messages = 3, .minutes = 10};
    struct Case {
        const char* name;
        // In seconds, oldest first. A value above 1000 lies ahead of now and stands for the
        // release time of a message still held.
        std::vector<std::int64_t> passes;
        PairBudget budget;
        std::optional<Throttle> expected;
    };
    // With a budget of n, the n-th newest pass has to leave the window first: 500 + 600 = 1100 for
    // the full case, 950 + 600 = 1550 when four have passed. A held message pushes the result
    // later still: in {600, 700, 1300} the window alone gives 1200, but the answer is 1300, so the
    // new message can't overtake the held one. Zero messages or zero minutes turns the budget off.
    const Case cases[] = {
        {"nothing sent", {}, three_in_ten, std::nullopt},
        {"room left", {500, 600}, three_in_ten, std::nullopt},
        {"full: waits until the oldest leaves", {500, 600, 700}, three_in_ten, Throttle{3, 1100, 10}},
        {"over: the third newest decides", {900, 950, 960, 980}, three_in_ten, Throttle{4, 1550, 10}},
        {"room, but one still held: not before it", {500, 1100}, three_in_ten, Throttle{2, 1100, 10}},
        {"held ones past the window's need", {600, 700, 1300}, three_in_ten, Throttle{3, 1300, 10}},
        {"budget off", {900, 950, 960, 980}, PairBudget{.messages = 0, .minutes = 10}, std::nullopt},
        {"window off", {900, 950, 960, 980}, PairBudget{.messages = 3, .minutes = 0}, std::nullopt},
        {"one a minute", {990}, PairBudget{.messages = 1, .minutes = 1}, Throttle{1, 1050, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(throttle_for(c.passes, 1000, c.budget), c.expected);
    }
}

class PairBudgetTest : public testing::TempHomeTest {
protected:
    fs::path perch() const { return home() / "qivery" / "worker"; }

    // Opens its own connection, so it can change rows while a test keeps a SpoolSession open. A
    // failed ASSERT returns from this helper only; the calling test runs on.
    void sql(const std::string& statement) const {
        fs::create_directories(perch());
        auto db = sqlite::open_wal(perch() / "spool.db");
        ASSERT_TRUE(db) << db.error().message;
        auto done = sqlite::exec(db->get(), statement.c_str());
        ASSERT_TRUE(done) << statement << ": " << done.error().message;
    }

    // Returns the throttle if the message was held, in which case hold_if_over_budget has already
    // stored it and nothing more is enqueued. A failed call also gives nullopt, but is recorded as
    // a test failure.
    std::optional<Throttle> send(const std::string& from, const std::string& body) {
        auto held = hold_if_over_budget(perch(), from, body, budget);
        EXPECT_TRUE(held) << held.error().message;
        if (!held || *held) return held ? *held : std::nullopt;
        // Within budget: the message goes its usual way and lands in the spool.
        EXPECT_TRUE(enqueue_message(perch(), from, body));
        return std::nullopt;
    }

    // Reading doesn't mark rows as delivered, so repeated calls in one test see the earlier bodies
    // again.
    std::vector<std::string> for_agent() {
        SpoolSession spool(perch());
        auto rows = spool.pending_rows();
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> bodies;
        for (const auto& row : rows.value_or(std::vector<SpoolRow>{})) bodies.push_back(row.body);
        return bodies;
    }

    // Tests may change this before sending; send reads it on each call.
    PairBudget budget{.messages = 2, .minutes = 10};
};

TEST_F(PairBudgetTest, OverBudgetMessagesWaitInOrderAndOtherPairsGoOn) {
    ASSERT_TRUE(enqueue_message(perch(), "lead", "long ago"));
    sql("UPDATE messages SET created_at = created_at - 601");  // out of the window
    EXPECT_EQ(send("lead", "1"), std::nullopt);
    EXPECT_EQ(send("lead", "2"), std::nullopt);
    // "1" and "2" fill the budget of two, so "3" waits until "1" is 600 seconds old. The check
    // allows 599 because the clock may have ticked since "1" was stored.
    const auto third = send("lead", "3");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->counted, 2);
    EXPECT_GE(third->release_at, wall_clock_secs() + 599);
    // The held "3" counts too, giving 3. The release may equal that of "3" when the sends fall in
    // the same second.
    const auto fourth = send("lead", "4");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->counted, 3);
    EXPECT_GE(fourth->release_at, third->release_at);
    EXPECT_EQ(send("rev", "from another sender"), std::nullopt);
    EXPECT_EQ(send("", "anonymous"), std::nullopt);

    EXPECT_EQ(for_agent(), (std::vector<std::string>{"long ago", "1", "2", "from another sender", "anonymous"}));
    SpoolSession spool(perch());
    // Held messages are left out here, while the summary's waiting count includes them: 5 + 2 = 7.
    EXPECT_EQ(spool.count_pending().value_or(-1), 5);
    EXPECT_EQ(spool.next_release().value(), third->release_at);

    auto summary = summarise_spool(perch());
    EXPECT_EQ(summary.waiting, 7);
    EXPECT_EQ(summary.throttled,
              (std::vector<HeldPair>{{.from = "lead", .held = 2, .release_at = third->release_at}}));

    // Their time come, they are the agent's in the order sent.
    sql("UPDATE messages SET throttled_until = throttled_until - 700 WHERE throttled_until > 0");
    // Moving the releases back 700 seconds exceeds the 600-second window, so both are past. "3"
    // and "4" then appear where they were stored, ahead of the later senders' messages.
    EXPECT_EQ(for_agent(),
              (std::vector<std::string>{"long ago", "1", "2", "3", "4", "from another sender", "anonymous"}));
    EXPECT_EQ(spool.next_release().value(), std::nullopt);
}

TEST_F(PairBudgetTest, APersonReleasesOrDropsWhatIsHeld) {
    budget.messages = 1;
    EXPECT_EQ(send("lead", "1"), std::nullopt);
    ASSERT_TRUE(send("lead", "2"));
    ASSERT_TRUE(send("lead", "3"));
    EXPECT_EQ(send("rev", "a"), std::nullopt);
    ASSERT_TRUE(send("rev", "b"));

    // A sender with nothing held yields a count of 0, not an error.
    EXPECT_EQ(drop_held(perch(), "nobody").value_or(-1), 0);
    EXPECT_EQ(release_held(perch(), std::string_view("lead")).value_or(-1), 2);
    EXPECT_EQ(for_agent(), (std::vector<std::string>{"1", "2", "3", "a"}));
    // Released ones count from now: the pair is still over its budget.
    EXPECT_TRUE(send("lead", "4"));
    EXPECT_EQ(drop_held(perch(), "rev").value_or(-1), 1);
    // nullopt releases for every sender. Only "4" is left, since "b" was dropped and never reaches
    // the agent.
    EXPECT_EQ(release_held(perch(), std::nullopt).value_or(-1), 1);
    EXPECT_EQ(for_agent(), (std::vector<std::string>{"1", "2", "3", "a", "4"}));
    EXPECT_EQ(release_held(perch(), std::nullopt).value_or(-1), 0);
}

TEST_F(PairBudgetTest, MessagesPrintedAtOnceCountAndAPerchWithoutSpoolIsNotTouched) {
    EXPECT_EQ(send("lead", "to nobody yet"), std::nullopt);
    fs::remove_all(perch());
    // Without a spool there is nothing to count, so the message isn't held, and the check must not
    // create the directory.
    EXPECT_EQ(hold_if_over_budget(perch(), "lead", "x", budget).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(perch()));

    SpoolSession spool(perch());
    const HandedMessage printed[] = {{"lead", "one"}, {"lead", "two"}};
    // Recorded as already delivered, these two still use up the budget of two, so "three" is held.
    ASSERT_TRUE(spool.record_delivered(printed));
    spool.close();
    EXPECT_TRUE(hold_if_over_budget(perch(), "lead", "three", budget).value());
}

TEST_F(PairBudgetTest, AVersionOneSpoolReadsAsHoldingNothing) {
    // This layout has no throttled_until column, so the summary has to cope without it and count
    // the row as waiting.
    sql("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES ('lead', 'x', "
        "7); PRAGMA user_version = 1");
    auto summary = summarise_spool(perch());
    EXPECT_EQ(summary.state, SpoolSummary::State::ok);
    EXPECT_EQ(summary.waiting, 1);
    EXPECT_TRUE(summary.throttled.empty());
}

}  // namespace
}  // namespace qiv

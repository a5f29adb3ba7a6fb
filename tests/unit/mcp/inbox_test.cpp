// The inbox of an MCP session against a throw-away home: what an answer takes is
// marked only once the answer is written, an answer that never went out (or was
// cancelled as it went) gives its messages back, and a wait ends on an arrival,
// its time-out, a stop or the session's end.
#include "mcp/inbox.h"

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "perch/naming.h"
#include "pulses/pulses.h"
#include "spool_helpers.h"
#include "store/spool.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv::mcp {
namespace {

using namespace std::chrono_literals;
using InboxTest = testing::TempHomeTest;

void spool(const std::string& from, const std::string& body) {
    ASSERT_TRUE(enqueue_message_by_id("me", from, body).has_value());
}

std::int64_t pending() { return count_pending_by_id("me").value_or(-1); }

std::vector<std::string> texts(const std::vector<InboxMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.from + ":" + message.kind + ":" + message.text);
    return out;
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
    return std::chrono::steady_clock::now() + wait;
}

/// Polls until `condition` holds or a generous `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = in(timeout);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(InboxTest, AnAnswerTakesWhatIsPendingAndItIsMarkedOnlyOnceWritten) {
    spool("lead", "first");
    spool("", "anonymous");
    spool("me", pulse_message_body("2026-12-15T14:30:00+00:00", "2026-12-15T14:30:01+00:00", "stand-up"));
    Inbox inbox("me");

    auto taken = inbox.take("1", std::nullopt);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(texts(*taken), (std::vector<std::string>{"lead:message:first", ":message:anonymous", "me:pulse:stand-up"}));
    EXPECT_EQ((*taken)[2].due, "2026-12-15T14:30:00+00:00");
    // Held by the answer: another answer does not hand them out again.
    EXPECT_TRUE(inbox.take("2", std::nullopt)->empty());
    EXPECT_EQ(pending(), 3);

    // Never written: pending again, for the next answer.
    inbox.settle("1", false);
    EXPECT_EQ(inbox.take("3", std::nullopt)->size(), 3u);
    inbox.settle("3", true);
    EXPECT_EQ(pending(), 3) << "marked only after a cancellation could still cross the answer";
    inbox.close("done");
    EXPECT_EQ(pending(), 0);
}

TEST_F(InboxTest, AnAnswerCancelledAsItWentOutGivesItsMessagesBack) {
    spool("lead", "hello");
    Inbox inbox("me");
    ASSERT_EQ(inbox.take("7", std::nullopt)->size(), 1u);
    inbox.settle("7", true);
    inbox.cancelled_after_answer("7");
    auto again = inbox.take("8", std::nullopt);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().text, "hello");
}

TEST_F(InboxTest, AWaitEndsOnAnArrivalFromWhomItWaitsFor) {
    Inbox inbox("me");
    std::stop_source never;
    auto waited = std::async(std::launch::async, [&] { return inbox.wait("1", "lead", in(60s), never.get_token()); });
    ASSERT_TRUE(eventually([&] { return inbox.empty_looks() >= 1; })) << "the wait never began";
    const auto looked = inbox.empty_looks();
    spool("other", "not this one");
    inbox.arrived();
    // The wait has looked again since that arrival, and goes on.
    ASSERT_TRUE(eventually([&] { return inbox.empty_looks() > looked; }));
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "a message from someone else ended the wait";
    spool("lead", "the reply");
    inbox.arrived();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    auto result = waited.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->end, Inbox::Waited::End::arrived);
    EXPECT_EQ(texts(result->messages), (std::vector<std::string>{"lead:message:the reply"}));
    // The other one stays for later.
    EXPECT_EQ(texts(*inbox.take("2", std::nullopt)), (std::vector<std::string>{"other:message:not this one"}));
}

TEST_F(InboxTest, AWaitForAnyoneShowsTheAgentIdleAndEndsWithoutMessagesWhenTold) {
    struct Case {
        const char* name;
        Inbox::Waited::End end;
    };
    // The session's listener has made the perch directory by the time anyone waits.
    std::filesystem::create_directories(perch_path("me"));
    for (const Case& c : {Case{"time-out", Inbox::Waited::End::timed_out}, Case{"stop", Inbox::Waited::End::stopped},
                          Case{"close", Inbox::Waited::End::closed}}) {
        SCOPED_TRACE(c.name);
        Inbox inbox("me");
        std::stop_source stop;
        const auto deadline = c.end == Inbox::Waited::End::timed_out ? in(2s) : in(60s);
        auto waited = std::async(std::launch::async, [&] { return inbox.wait("1", std::nullopt, deadline, stop.get_token()); });
        ASSERT_TRUE(eventually([&] { return inbox.empty_looks() >= 1; })) << "the wait never began";
        EXPECT_TRUE(is_idle_ready("me")) << "senders are told a waiting agent takes their message at once";
        if (c.end == Inbox::Waited::End::stopped) stop.request_stop();
        if (c.end == Inbox::Waited::End::closed) inbox.close("the listener has ended");
        ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
        auto result = waited.get();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->end, c.end);
        EXPECT_TRUE(result->messages.empty());
        EXPECT_FALSE(is_idle_ready("me"));
    }
}


TEST_F(InboxTest, AnArrivalIsTakenInAtOnceWhileTheInboxWaitsOnABusySpool) {
    spool("lead", "hello");
    // Another process holds the spool's write lock: the inbox's next look waits on
    // it (up to the spool's busy timeout), and must not make the listener wait too.
    auto other = open_spool(perch_path("me"));
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(sqlite::exec(other->get(), "BEGIN IMMEDIATE"));
    Inbox inbox("me");
    std::stop_source never;
    auto waited = std::async(std::launch::async, [&] { return inbox.wait("1", std::nullopt, in(60s), never.get_token()); });
    // The marker goes up as the wait begins, right before it looks at the spool.
    for (auto until = in(30s); !is_idle_ready("me") && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(is_idle_ready("me"));

    auto poke = std::async(std::launch::async, [&] { inbox.arrived(); });
    const bool prompt = poke.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "arrived() waited on the spool";
    // Only now does the other process let go: the look that waited on it goes on
    // and finds the message (an inbox that held arrived() back until its look had
    // given up would have failed it).
    ASSERT_TRUE(sqlite::exec(other->get(), "ROLLBACK"));
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    auto result = waited.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(texts(result->messages), (std::vector<std::string>{"lead:message:hello"}));
}

}  // namespace
}  // namespace qiv::mcp

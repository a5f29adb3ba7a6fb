// Urgent messages reach a busy agent at once, and come first out of a spool;
// `send --wait-reply` asks and waits for the answer, with or without a listener
// for the asker.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "qiv_fixture.h"
#include "spool_helpers.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

using AskAndUrgentTest = QivCliTest;

// Upper limit for each wait, not a fixed pause: a wait ends as soon as its text or state appears.
constexpr auto kDelivery = 10s;

// Builds the whole event line, so a match checks sender, priority and body together. The ordinary
// form closes the tag right after the sender, so it cannot match an urgent event with the same
// body. The body goes in unescaped; pass only text without markup characters.
std::string msg_event(std::string_view from, std::string_view content, bool urgent = false) {
    return "<EVENT type=\"msg\" from=\"" + std::string(from) + (urgent ? "\" priority=\"urgent\">" : "\">") +
           std::string(content) + "</EVENT>";
}

// A failed count becomes -1, so a comparison with an expected count fails instead of reading as an
// empty spool.
std::int64_t pending(const std::string& id) {
    auto count = count_pending_by_id(id);
    return count ? *count : -1;
}

TEST_F(AskAndUrgentTest, AnUrgentMessageReachesABusyAgentAtOnceWhileAnOrdinaryOneIsHeld) {
    ChildProcess& listener = start_listener("worker");
    const fs::path perch = perch_dir("worker");
    // Must come before the first send: with the idle marker present the ordinary message would be
    // printed at once and nothing would be held.
    mark_agent_busy(perch);

    RunResult ordinary = run({"send", "worker", "when you have a minute", "--from", "lead"});
    EXPECT_EQ(ordinary.exit_code, 0) << ordinary.err;
    EXPECT_NE(ordinary.out.find("held"), std::string::npos) << ordinary.out;
    RunResult urgent = run({"send", "worker", "stop: main is broken", "--from", "lead", "--urgent"});
    EXPECT_EQ(urgent.exit_code, 0) << urgent.err;
    EXPECT_NE(urgent.out.find("shown to its agent"), std::string::npos) << urgent.out;

    // Waiting for the urgent event first gives the absence check below its meaning: the listener
    // has printed by then, yet passed over the earlier message.
    EXPECT_TRUE(listener.wait_for_stdout(msg_event("lead", "stop: main is broken", true), kDelivery))
        << listener.stdout_text();
    // The ordinary one came first and still waits; the marker is the agent's to set.
    EXPECT_EQ(listener.stdout_text().find("when you have a minute"), std::string::npos) << listener.stdout_text();
    EXPECT_EQ(pending("worker"), 1);
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));

    // Plays the agent going idle again. The wait is far shorter than the 5-minute release, so only
    // the marker can explain the held message appearing.
    spit(perch / ".idle-ready", "");
    EXPECT_TRUE(listener.wait_for_stdout(msg_event("lead", "when you have a minute"), kDelivery))
        << listener.stdout_text();
}

TEST_F(AskAndUrgentTest, AnUrgentMessageWaitingInTheSpoolIsPrintedFirstWhenTheListenerStarts) {
    // The urgent message is sent between two ordinary ones, so neither sending order nor its
    // reverse would put it first.
    for (const auto& [body, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"first ordinary", {}}, {"the urgent one", {"--urgent"}}, {"second ordinary", {}}}) {
        std::vector<std::string> args{"send", "worker", body, "--from", "lead"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult sent = run(args);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_NE(sent.out.find("queued for worker (no listener running)"), std::string::npos) << sent.out;
    }
    ChildProcess& listener = start_listener("worker");
    // Waits for the message expected last, so that one snapshot of the output should hold all
    // three.
    ASSERT_TRUE(listener.wait_for_stdout("second ordinary", kDelivery)) << listener.stdout_text();
    const std::string out = listener.stdout_text();
    const auto urgent = out.find(msg_event("lead", "the urgent one", true));
    const auto first = out.find(msg_event("lead", "first ordinary"));
    const auto second = out.find(msg_event("lead", "second ordinary"));
    // Only this position needs its own check: a missing first ordinary event gives npos, the
    // largest value, and fails the second comparison below.
    ASSERT_NE(urgent, std::string::npos) << out;
    EXPECT_LT(urgent, first) << out;
    EXPECT_LT(first, second) << out;
}

TEST_F(AskAndUrgentTest, WaitReplyPrintsTheFirstAnswerFromTheTargetAfterTheQuestion) {
    struct Case {
        const char* name;
        bool asker_listens;
    };
    for (const Case& c : {Case{"no listener for the asker", false}, Case{"a listener for the asker", true}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own pair of perches, since messages left in the first case's spools
        // would upset the counts of the second.
        const std::string asker = c.asker_listens ? "lead-a" : "lead-b";
        const std::string reviewer = c.asker_listens ? "reviewer-a" : "reviewer-b";
        ChildProcess* listener = c.asker_listens ? &start_listener(asker) : nullptr;
        // Before the question, and from another perch: neither is the answer.
        ASSERT_EQ(run({"send", asker, "an old remark", "--from", reviewer}).exit_code, 0);
        // Started in the background because it blocks until an answer comes, and this test has to
        // send that answer.
        ChildProcess& asking = start({"send", reviewer, "ship it?", "--from", asker, "--wait-reply", "60"});
        // The reviewer has no listener, so the question stays countable in its spool. Replies sent
        // before it is there could pass for earlier remarks.
        ASSERT_TRUE(wait_until([&] { return pending(reviewer) == 1; }, kDelivery));
        ASSERT_EQ(run({"send", asker, "not me", "--from", "bystander"}).exit_code, 0);
        ASSERT_EQ(run({"send", asker, "yes, ship it", "--from", reviewer}).exit_code, 0);
        ASSERT_EQ(run({"send", asker, "and a later one", "--from", reviewer}).exit_code, 0);

        // The limit of 20 s is below the 60 s the asker would wait, so a missed answer fails here.
        EXPECT_EQ(asking.wait_exit(kDelivery * 2), 0) << asking.stderr_text();
        // Exact equality rules out the old remark, the bystander's message and the later answer in
        // one check.
        EXPECT_EQ(asking.stdout_text(), "yes, ship it\n");
        EXPECT_NE(asking.stderr_text().find("queued for " + reviewer), std::string::npos) << asking.stderr_text();
        if (listener) {
            // Watched for, not taken: the asker's agent gets the answer as usual.
            EXPECT_TRUE(listener->wait_for_stdout(msg_event(reviewer, "yes, ship it"), kDelivery))
                << listener->stdout_text();
        } else {
            // All four messages to the asker remain, the printed answer included: waiting removes
            // nothing from the spool.
            EXPECT_EQ(pending(asker), 4);
        }
    }
}

TEST_F(AskAndUrgentTest, WaitReplyWithoutAnAnswerExitsThreeWithNothingOnStdout) {
    RunResult asked = run({"send", "reviewer", "anyone?", "--from", "lead", "--wait-reply", "1"});
    EXPECT_EQ(asked.exit_code, 3);
    EXPECT_EQ(asked.out, "");
    EXPECT_NE(asked.err.find("no answer from reviewer to lead within 1 s"), std::string::npos) << asked.err;
    EXPECT_EQ(pending("reviewer"), 1);  // the question itself went
}

}  // namespace
}  // namespace qiv::testing

// One message to several perches: each gets its own copy once, the sender is told
// what became of every copy, and a selection that reaches nobody is refused.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "qiv_fixture.h"
#include "store/spool.h"

namespace qiv::testing {
namespace {

class SendToManyTest : public QivCliTest {
protected:
    /// A listener for a nested id, idle once its marker shows in its nested directory.
    ChildProcess& start_nested_listener(const std::string& parent, const std::string& id) {
        ChildProcess& child = start({"poll", id, "listen", "--poll-interval-ms", "100"});
        const fs::path marker = qivery() / parent / "nested" / id / ".idle-ready";
        EXPECT_TRUE(wait_until([&] { return fs::exists(marker) || !child.running(); }, kStartTimeout) &&
                    fs::exists(marker))
            << "listener " << id << " never became idle; stderr:\n" << child.stderr_text();
        return child;
    }

    /// Copies of `body` that `id` has: printed by its listener, or waiting in its spool.
    std::size_t copies(const std::string& id, const std::string& body) {
        std::size_t found = 0;
        if (auto listener = listeners.find(id); listener != listeners.end()) {
            found += lines_with(listener->second->stdout_text(), ">" + body + "</EVENT>").size();
        }
        if (auto rows = peek_undelivered_by_id(id)) {
            found += std::count_if(rows->begin(), rows->end(), [&](const SpoolRow& row) { return row.body == body; });
        }
        return found;
    }

    std::map<std::string, ChildProcess*> listeners;
};

std::string shown(const std::string& id) { return "delivered to " + id + " (shown to its agent)\n"; }
std::string held(const std::string& id) {
    return "delivered to " + id + " (held: its agent is busy; shown when it is idle again, within 5 min at most)\n";
}
std::string queued(const std::string& id) { return "queued for " + id + " (no listener running)\n"; }

// kim idle, lou busy, lead-w1 (nested under lead) idle, lead-w2 nested without a
// listener, ned never seen, carol's perch unwritable.
TEST_F(SendToManyTest, EachSelectedPerchGetsOneCopyAndALine) {
    if (platform::is_windows()) {
        GTEST_SKIP() << "choosing the perches is the same code on both targets; the Windows run sends to "
                        "several in AllReachesRunningListenersAndNamedPerches";
    }
    listeners["kim"] = &start_listener("kim");
    listeners["lou"] = &start_listener("lou");
    fs::remove(perch_dir("lou") / ".idle-ready");
    listeners["lead-w1"] = &start_nested_listener("lead", "lead-w1");
    fs::create_directories(qivery() / "lead" / "nested" / "lead-w2");
    spit(qivery() / "carol", "in the way");
    const std::vector<std::string> everyone = {"kim", "lou", "lead", "lead-w1", "lead-w2", "ned"};

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
        std::vector<std::string> reached;
    };
    const std::vector<Case> cases = {
        {{"--to", "kim", "--to", "lou", "--to", "ned", "--to", "kim"},
         0,
         shown("kim") + held("lou") + queued("ned"),
         "note: no perch 'ned' exists yet; the message waits until a listener starts for it\n",
         {"kim", "lou", "ned"}},
        {{"--all"}, 0, shown("kim") + shown("lead-w1") + held("lou"), "", {"kim", "lead-w1", "lou"}},
        {{"--all", "--from", "kim"}, 0, shown("lead-w1") + held("lou"), "", {"lead-w1", "lou"}},
        {{"--under", "lead", "--to", "lead"},
         0,
         queued("lead") + shown("lead-w1") + queued("lead-w2"),
         "",
         {"lead", "lead-w1", "lead-w2"}},
        {{"--under", "lead", "--from", "lead-w2", "--to", "kim"}, 0, shown("kim") + shown("lead-w1"), "",
         {"kim", "lead-w1"}},
        {{"--under", "lead-w2", "--to", "kim"},
         2,
         "",
         "qiv: --under lead-w2 selects no perch: lead-w2 has no nested perches (see qiv send --help)\n",
         {}},
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string body = "copy " + std::to_string(++number);
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = {"send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(body);
        RunResult sent = run(args);
        EXPECT_EQ(sent.exit_code, c.exit_code) << sent.err;
        EXPECT_EQ(sent.out, c.out);
        EXPECT_EQ(sent.err, c.err);
        for (const auto& id : everyone) {
            const bool reached = std::ranges::find(c.reached, id) != c.reached.end();
            EXPECT_EQ(copies(id, body), reached ? 1u : 0u) << id;
        }
    }

    // A perch that could not take its copy is named; the others still get theirs.
    RunResult partly = run({"send", "--to", "kim", "--to", "carol", "--to", "lou", "not for carol"});
    EXPECT_EQ(partly.exit_code, 1);
    EXPECT_EQ(partly.out, shown("kim") + held("lou"));
    const auto err_lines = lines_with(partly.err, "");
    ASSERT_EQ(err_lines.size(), 2u) << partly.err;
    EXPECT_TRUE(err_lines[0].starts_with("qiv: not sent to carol: ")) << partly.err;
    EXPECT_EQ(err_lines[1], "qiv: 1 of 3 perches did not get the message: carol");
    EXPECT_EQ(copies("kim", "not for carol"), 1u);
    EXPECT_EQ(copies("lou", "not for carol"), 1u);
}

// The one case that runs under Wine too: --all tells running listeners from one
// that was killed (its registry row stays), and --to adds a perch nobody listens as.
TEST_F(SendToManyTest, AllReachesRunningListenersAndNamedPerches) {
    listeners["kim"] = &start_listener("kim");
    ChildProcess& gone = start_listener("gone");
    gone.force_end();
    ASSERT_TRUE(gone.wait_exit(kEndTimeout).has_value());

    RunResult sent = run({"send", "--all", "--to", "ned", "--from", "lee"}, {}, std::string("roll call"));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, queued("ned") + shown("kim"));
    EXPECT_EQ(sent.err, "note: no perch 'ned' exists yet; the message waits until a listener starts for it\n");
    EXPECT_TRUE(listeners["kim"]->wait_for_stdout(">roll call</EVENT>", kEndTimeout)) << listeners["kim"]->stdout_text();
    EXPECT_EQ(copies("kim", "roll call"), 1u);
    EXPECT_EQ(copies("ned", "roll call"), 1u);
    EXPECT_EQ(copies("gone", "roll call"), 0u);
}

}  // namespace
}  // namespace qiv::testing

// The qiv tools against a throw-away home: what each does to the perch's files,
// and that every bad argument or failed step is an error result.
#include "mcp/tools.h"

#include <optional>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/tool_groups.h"
#include "perch/home.h"
#include "pulses/pulses.h"
#include "spool_helpers.h"
#include "store/spool.h"
#include "test_support.h"

namespace qiv::mcp {
namespace {

using ToolsTest = testing::TempHomeTest;

// Looks the tool up by name in a freshly built qiv_tools() list and runs it directly, with no
// server or JSON-RPC in between. An unknown name records a failure but does not stop the test,
// which goes on with a default ToolResult; the name in the failure message then tells a misspelt
// tool from a tool that misbehaves.
ToolResult call(const std::string& name, const Json& arguments) {
    for (const Tool& tool : qiv_tools()) {
        if (tool.name == name) {
            return tool.call(arguments);
        }
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
}

// Holds for whatever qiv_tools() returns, so a newly added tool is checked without being named
// here. The exception is the read-only flag, which is compared with a fixed list.
TEST_F(ToolsTest, EveryToolHasASchemaAndADescription) {
    for (const Tool& tool : qiv_tools()) {
        EXPECT_FALSE(tool.description.empty()) << tool.name;
        EXPECT_EQ(tool.input_schema["type"], "object") << tool.name;
        // The comparison below is an equality and works both ways: a tool that writes may not
        // claim read_only, and one of these four may not lose it. A new reading tool has to be
        // added to this list.
        bool reads_only =
            tool.name == "status" || tool.name == "peek" || tool.name == "list_pulses" || tool.name == "who";
        EXPECT_EQ(tool.read_only, reads_only) << tool.name;
        // A required argument missing from "properties" would be demanded without being described.
        // The tool is const here, so [] cannot add an absent key: a schema has to carry both keys
        // itself, even when "required" is an empty list.
        for (const auto& required : tool.input_schema["required"]) {
            EXPECT_TRUE(tool.input_schema["properties"].contains(required.get<std::string>())) << tool.name;
        }
    }
}

// With nobody listening on bob, the message goes to the spool and the call still counts as a
// success. The result has to say which way it went, so that a caller does not take "spooled" for
// "read".
TEST_F(ToolsTest, SendMessageWithoutAListenerIsSpooledAndSaysSo) {
    ToolResult result = call("send_message", Json{{"target", "bob"}, {"body", "hi \"there\"\n"}, {"from", "alice"}});
    ASSERT_FALSE(result.is_error) << result.text;
    // The whole object is compared, so an additional key fails the test. The remark that bob did
    // not exist before belongs to the text alone and must not turn up here.
    EXPECT_EQ(result.structured, (Json{{"target", "bob"}, {"delivery", "spooled"}, {"outcome", "no_listener"}}));
    auto rows = peek_undelivered_by_id("bob");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    // The count is a separate query from the peek above and has to agree with it: one row, one
    // pending. It also shows that peeking did not mark the message as delivered.
    auto count = count_pending_by_id("bob");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 1);
}

TEST_F(ToolsTest, AMessageNeitherPathTookIsAnErrorNotASuccess) {
    // A file where carol's perch directory should be: no spool can be opened.
    testing::spit(ensure_qivery_dir() / "carol", "in the way");
    // "from" is left out, which is allowed. With no listener and no spool that can be opened, both
    // ways of delivery are closed, and the text has to say so plainly.
    ToolResult result = call("send_message", Json{{"target", "carol"}, {"body", "hi"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_NE(result.text.find("not sent"), std::string::npos) << result.text;
}

TEST_F(ToolsTest, SendMessageToSeveralAnswersForEachPerch) {
    // carol's perch cannot be written: a file stands where its directory should be.
    testing::spit(ensure_qivery_dir() / "carol", "in the way");
    // The part of the answer that is the same for each perch reached in this test; result_for adds
    // the target. For bob that gives target "bob", delivery "spooled" and outcome "no_listener",
    // the same object a single "target" send returns.
    const Json spooled = {{"delivery", "spooled"}, {"outcome", "no_listener"}};
    auto result_for = [&](const std::string& target) {
        Json result = {{"target", target}};
        result.update(spooled);
        return result;
    };

    // bob is named twice but answers once, at the place of his first mention: bob, dan, bob
    // becomes bob, dan. The spool check at the end confirms that "one" reached him a single time.
    ToolResult listed = call("send_message", Json{{"to", Json::array({"bob", "dan", "bob"})}, {"body", "one"}, {"from", "alice"}});
    ASSERT_FALSE(listed.is_error) << listed.text;
    EXPECT_EQ(listed.structured, (Json{{"results", Json::array({result_for("bob"), result_for("dan")})}}));

    // A plain string in "to" still gives a "results" array, here with one entry. The form of the
    // answer depends on which argument was used, "to" or "target", and not on how many perches it
    // names.
    ToolResult single = call("send_message", Json{{"to", "dan"}, {"body", "two"}});
    ASSERT_FALSE(single.is_error) << single.text;
    EXPECT_EQ(single.structured, (Json{{"results", Json::array({result_for("dan")})}}));

    // "under" reaches lead's nested perches but the sender; "to" comes first.
    std::filesystem::create_directories(ensure_qivery_dir() / "lead" / "nested" / "lead-w1");
    std::filesystem::create_directories(ensure_qivery_dir() / "lead" / "nested" / "lead-w2");
    // The perches under lead are lead-w1 and lead-w2. The sender lead-w2 drops out, dan from "to"
    // goes first, and lead itself is no recipient, which leaves dan and lead-w1.
    ToolResult nested =
        call("send_message", Json{{"under", "lead"}, {"to", "dan"}, {"from", "lead-w2"}, {"body", "four"}});
    ASSERT_FALSE(nested.is_error) << nested.text;
    EXPECT_EQ(nested.structured, (Json{{"results", Json::array({result_for("dan"), result_for("lead-w1")})}}));

    // carol fails first, yet bob must still be served: one perch that cannot be written does not
    // stop the rest. The call as a whole is an error but keeps its structured results, so a caller
    // can see from each "delivery" who needs the message again. Sending to the whole list again
    // would give bob a second copy.
    ToolResult partly = call("send_message", Json{{"to", Json::array({"carol", "bob"})}, {"body", "three"}});
    EXPECT_TRUE(partly.is_error);
    ASSERT_EQ(partly.structured["results"].size(), 2u);
    EXPECT_EQ(partly.structured["results"][0]["delivery"], "not_sent");
    EXPECT_EQ(partly.structured["results"][1], result_for("bob"));
    // The summary stands last and on a line of its own, after the lines for the single perches,
    // and names just those that missed the message.
    EXPECT_TRUE(partly.text.ends_with("\n1 of 2 perches did not get the message: carol.")) << partly.text;

    // Reads back what the four sends left behind, in sending order. bob has "one" and "three", dan
    // missed only "three", and lead-w1 got just the "under" message. lead-w2 has a directory but
    // was never sent anything: its peek must succeed with no rows, not fail.
    for (const auto& [id, bodies] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"bob", {"one", "three"}}, {"dan", {"one", "two", "four"}}, {"lead-w1", {"four"}}, {"lead-w2", {}}}) {
        auto rows = peek_undelivered_by_id(id);
        ASSERT_TRUE(rows.has_value()) << id;
        std::vector<std::string> got;
        for (const auto& row : *rows) got.push_back(row.body);
        EXPECT_EQ(got, bodies) << id;
    }
}

TEST_F(ToolsTest, SchedulePulseWritesThePulseFile) {
    // An absolute time is stored as given: the epoch in the answer and the one in the file are
    // both 4102444800.
    ToolResult at = call("schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444800}, {"message", "later"}});
    ASSERT_FALSE(at.is_error) << at.text;
    EXPECT_EQ(at.structured["epoch"], 4102444800);
    // The tool reads the clock itself, so the exact due time of an "in" pulse is unknown. Reading
    // the clock before the call and again afterwards gives the bounds: before + 60 at the
    // earliest, the later reading + 60 at the latest.
    std::int64_t before = wall_clock_secs();
    // 60.0 is a floating-point number with a whole value and is accepted as 60. JSON writers may
    // send integers this way; 1.5 is refused in the bad-argument table.
    ToolResult in = call("schedule_pulse", Json{{"perch", "bob"}, {"in", 60.0}, {"message", "soon"}});
    ASSERT_FALSE(in.is_error) << in.text;
    auto pulses = load_pulse_file(pulse_file_path("bob")).entries;
    ASSERT_EQ(pulses.size(), 2u);
    // The file keeps the order of scheduling, not of due time: "later" stands first although
    // "soon" is due long before it. Sorting by due time is left to list_pulses.
    EXPECT_EQ(pulses[0], (PulseEntry{4102444800, "later"}));
    EXPECT_GE(pulses[1].epoch, before + 60);
    EXPECT_LE(pulses[1].epoch, wall_clock_secs() + 60);
    EXPECT_EQ(pulses[1].message, "soon");
}

// The accepted spellings of "at" must all lead to the same epoch seconds, and a time already past
// is still scheduled, only with a warning.
TEST_F(ToolsTest, SchedulePulseReadsAtAsATimeAndWarnsOfAPastOne) {
    struct Case {
        // Json and not a string, because the same argument comes as an ISO time, as digits in a
        // string, or as a number.
        Json at;
        std::int64_t epoch;
        bool warns;
    };
    // The offset is subtracted from the local time: 01:30 at +01:30 is 00:00 UTC, so the second
    // row gives the same 4102444800 as the first. 1000000000 is 2001-09-09T01:46:40Z, which lies
    // in the past and so warns in either spelling.
    for (const Case& c : std::vector<Case>{
             {"2100-01-01T00:00:00Z", 4102444800, false},
             {"2100-01-01T01:30:00+01:30", 4102444800, false},
             {"4102444800", 4102444800, false},
             {4102444800, 4102444800, false},
             {"2001-09-09T01:46:40Z", 1000000000, true},
             {1000000000, 1000000000, true},
         }) {
        // The rows share one perch and one message, so several calls repeat the same pulse
        // exactly. That must not be an error either.
        ToolResult result = call("schedule_pulse", Json{{"perch", "bob"}, {"at", c.at}, {"message", "x"}});
        ASSERT_FALSE(result.is_error) << c.at << " -> " << result.text;
        EXPECT_EQ(result.structured["epoch"], c.epoch) << c.at;
        // The warning is checked in both places, as a key of the structured result and as a phrase
        // in the text, since a client may read just one of them. The rows that expect none make
        // sure that neither appears for a time to come.
        EXPECT_EQ(result.structured.contains("warning"), c.warns) << c.at;
        EXPECT_EQ(result.text.find("Warning: ") != std::string::npos, c.warns) << result.text;
    }
}

TEST_F(ToolsTest, WhoGivesOneRowPerPerchAndASendToANeverSeenPerchSaysSo) {
    // Sending creates the perch, so a mistyped id would succeed unnoticed. The first send
    // therefore says that bob was not there before; the second finds him and must leave the remark
    // out.
    ToolResult first = call("send_message", Json{{"target", "bob"}, {"body", "hi"}});
    ASSERT_FALSE(first.is_error) << first.text;
    EXPECT_NE(first.text.find("no perch 'bob' exists yet"), std::string::npos) << first.text;
    ToolResult second = call("send_message", Json{{"target", "bob"}, {"body", "again"}});
    EXPECT_EQ(second.text.find("exists yet"), std::string::npos) << second.text;
    ASSERT_FALSE(call("schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444800}, {"message", "later"}}).is_error);

    ToolResult who = call("who", Json::object());
    ASSERT_FALSE(who.is_error) << who.text;
    // Two sends and one pulse have to come together in a single row for bob. The expected time is
    // built with pulse_time_text as well, so the test does not depend on how a time is written.
    EXPECT_EQ(who.text, "bob: not listening, 2 waiting, next pulse " + pulse_time_text(4102444800) + " \"later\"");
    // What is absent stays visible: with no listener, "listener" is "none" and "agent" is null,
    // but both keys are there. A client can read each field without testing for it first.
    EXPECT_EQ(who.structured["perches"][0],
              (Json{{"id", "bob"}, {"listener", "none"}, {"agent", nullptr}, {"waiting", 2},
                    {"next_pulse", {{"due", pulse_time_text(4102444800)}, {"message", "later"}}}}));
}

// A series is one entry with a repeat rule, not one entry for each firing. It can be bounded by
// "count" or by "until", and both bounds are followed here from the answer to the file.
TEST_F(ToolsTest, SchedulePulseStartsASeriesThatListsAndCancelsAsOne) {
    const std::int64_t before = wall_clock_secs();
    // 900 seconds are shown as 15m. None of the three firings has happened yet, so "left" equals
    // "count".
    ToolResult every = call("schedule_pulse", Json{{"perch", "bob"}, {"every", 900}, {"count", 3}, {"message", "CI?"}});
    ASSERT_FALSE(every.is_error) << every.text;
    EXPECT_NE(every.text.find(", every 15m, 3 left."), std::string::npos) << every.text;
    EXPECT_EQ(every.structured["repeat"]["every"], 900);
    EXPECT_EQ(every.structured["repeat"]["left"], 3);
    // "until" is inclusive: the firings fall at 4102444800 and exactly one day later, on the bound
    // itself, which makes 2 left. An exclusive bound would give 1.
    ToolResult until =
        call("schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444800}, {"every", 86400}, {"until", 4102444800 + 86400},
                                    {"message", "daily"}});
    ASSERT_FALSE(until.is_error) << until.text;
    EXPECT_EQ(until.structured["repeat"]["left"], 2);

    auto pulses = load_pulse_file(pulse_file_path("bob")).entries;
    ASSERT_EQ(pulses.size(), 2u);
    // Without "at" or "in" a series starts one period from now.
    EXPECT_GE(pulses[0].epoch, before + 900);
    EXPECT_LE(pulses[0].epoch, wall_clock_secs() + 900);
    // The three values are the period, the "until" time and the number left. A series given by
    // "count" stores the number and no end time.
    EXPECT_EQ(pulses[0].repeat, (PulseRepeat{900, std::nullopt, 3}));
    // A series given by "until" stores the end time and leaves the number at its default, so the 2
    // in the answer above was worked out and not saved.
    EXPECT_EQ(pulses[1], (PulseEntry{4102444800, "daily", PulseRepeat{86400, 4102444800 + 86400}}));

    ToolResult listed = call("list_pulses", Json{{"perch", "bob"}});
    ASSERT_FALSE(listed.is_error) << listed.text;
    EXPECT_EQ(listed.structured["pulses"][0]["repeat"]["text"], "every 15m, 3 left");
    // Number 1 is the 15-minute series, as it is due first. Cancelling takes out the whole series
    // and not just its next firing, so the file goes from two entries to one.
    ToolResult cancelled = call("cancel_pulse", Json{{"perch", "bob"}, {"number", 1}});
    ASSERT_FALSE(cancelled.is_error) << cancelled.text;
    EXPECT_NE(cancelled.text.find("its series ends"), std::string::npos) << cancelled.text;
    EXPECT_EQ(load_pulse_file(pulse_file_path("bob")).entries.size(), 1u);
}

TEST_F(ToolsTest, PulsesAreListedInDueOrderAndCancelledByNumber) {
    // Scheduled in reverse on purpose: the later pulse goes into the file first, so a listing in
    // file order would show "second" as number 1.
    ASSERT_FALSE(call("schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444900}, {"message", "second"}}).is_error);
    ASSERT_FALSE(call("schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444800}, {"message", "first"}}).is_error);

    ToolResult listed = call("list_pulses", Json{{"perch", "bob"}});
    ASSERT_FALSE(listed.is_error) << listed.text;
    // The text is the same JSON as the structured result, for clients that can read only text.
    EXPECT_EQ(Json::parse(listed.text), listed.structured);
    ASSERT_EQ(listed.structured["pulses"].size(), 2u);
    EXPECT_EQ(listed.structured["pulses"][0]["number"], 1);
    EXPECT_EQ(listed.structured["pulses"][0]["message"], "first");
    EXPECT_EQ(listed.structured["pulses"][1]["message"], "second");

    // The number is the one list_pulses showed, counted from 1 in due order. Taken as a position
    // in the file, 1 would cancel "second" instead.
    ToolResult cancelled = call("cancel_pulse", Json{{"perch", "bob"}, {"number", 1}});
    ASSERT_FALSE(cancelled.is_error) << cancelled.text;
    EXPECT_EQ(cancelled.structured["cancelled"]["message"], "first");
    // One pulse is left, so only the number 1 would be valid now. 5 lies beyond the list, 0 lies
    // before it, and "1" is a string: it must be refused and not converted, or it would cancel the
    // remaining pulse.
    for (const Json& number : {Json(5), Json(0), Json("1")}) {
        EXPECT_TRUE(call("cancel_pulse", Json{{"perch", "bob"}, {"number", number}}).is_error) << number;
    }
    // Confirms that the three refused calls took nothing away.
    auto left = load_pulse_file(pulse_file_path("bob")).entries;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, "second");
    // A perch that does not exist has no pulses to list, and gets no pulse file.
    EXPECT_TRUE(call("list_pulses", Json{{"perch", "nobody"}}).is_error);
    EXPECT_FALSE(std::filesystem::exists(pulse_file_path("nobody")));
}

TEST_F(ToolsTest, EveryToolThatTakesAPerchDefaultsToTheSessionsOwnAndItsSchemaSaysSo) {
    // The perch the session speaks for. The tools are built with it here, while qiv_tools()
    // further down stands for a session without one.
    const std::optional<std::string> own = "bob";
    // The order matters: the cases below pick their tool by its index in this list, 0 for
    // scheduling, 1 for listing, 2 for cancelling and 3 for peeking.
    const std::vector<Tool> speaking_for_bob{schedule_pulse_tool(own), list_pulses_tool(own), cancel_pulse_tool(own),
                                             peek_tool(own)};
    for (const Tool& tool : speaking_for_bob) {
        SCOPED_TRACE(tool.name);
        // Searches the dumped list with the quotes included, so that only the exact name "perch"
        // counts. The default has to show in the schema as well, because a client decides from it
        // whether to ask for the argument.
        EXPECT_FALSE(tool.input_schema["required"].dump().contains("\"perch\"")) << tool.input_schema.dump();
        EXPECT_TRUE(tool.input_schema["properties"]["perch"]["description"].get<std::string>().contains("defaults to bob"));
    }
    // Without an own id there is nothing to default to: the schema requires it.
    for (const Tool& tool : qiv_tools()) {
        // status is left out because its perch is optional in any case: without one it reports on
        // all perches.
        if (!tool.input_schema["properties"].contains("perch") || tool.name == "status") continue;
        SCOPED_TRACE(tool.name);
        EXPECT_TRUE(tool.input_schema["required"].dump().contains("\"perch\"")) << tool.input_schema.dump();
        EXPECT_TRUE(tool.call(Json::object()).is_error);
    }

    struct Case {
        std::size_t tool;
        Json arguments;
        std::string says;
    };
    // These steps build on each other and must stay in this order. Scheduling makes bob a known
    // perch; before that, listing and peeking would fail as for an unknown one. Cancelling comes
    // last, since the listing needs the pulse. The peek expects an empty list, as bob has a pulse
    // but no message.
    for (const Case& c : std::vector<Case>{
             {0, Json{{"at", 4102444800}, {"message", "later"}}, "Pulse scheduled for bob"},
             {1, Json::object(), "\"perch\": \"bob\""},
             {3, Json::object(), "[]"},
             {2, Json{{"number", 1}}, "Cancelled pulse 1 of bob"},
         }) {
        const Tool& tool = speaking_for_bob[c.tool];
        ToolResult result = tool.call(c.arguments);
        ASSERT_FALSE(result.is_error) << tool.name << ": " << result.text;
        EXPECT_TRUE(result.text.contains(c.says)) << tool.name << ": " << result.text;
        // The answer names the perch even though the call did not, so a caller can see where the
        // default led.
        EXPECT_EQ(result.structured["perch"], "bob") << tool.name;
    }
    EXPECT_TRUE(load_pulse_file(pulse_file_path("bob")).entries.empty());
}

TEST_F(ToolsTest, AnUnknownPerchIsAnErrorInTheCommandLinesWords) {
    // Compared in full and not as a fragment, so the tools cannot drift apart in their wording. It
    // uses home() and not ensure_qivery_dir(), which would create the directory whose absence is
    // checked at the end.
    const std::string unknown = "no perch ghost under " + display_path(home());
    const std::optional<std::string> own = "ghost";
    struct Case {
        Tool tool;
        Json arguments;
    };
    for (const Case& c : std::vector<Case>{
             {peek_tool(std::nullopt), Json{{"perch", "ghost"}}},
             {status_tool(), Json{{"perch", "ghost"}}},
             {list_pulses_tool(std::nullopt), Json{{"perch", "ghost"}}},
             {cancel_pulse_tool(std::nullopt), Json{{"perch", "ghost"}, {"number", 1}}},
             // The session's own perch before anything was ever sent to it.
             {peek_tool(own), Json::object()},
             {list_pulses_tool(own), Json::object()},
         }) {
        SCOPED_TRACE(c.tool.name + " " + c.arguments.dump());
        ToolResult result = c.tool.call(c.arguments);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.text, unknown);
    }
    // Asking about an unknown perch must leave no trace: if a lookup created even the home, merely
    // reading could bring directories into being.
    EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(ToolsTest, StatusAndPeekGiveTheCommandLinesJson) {
    ASSERT_FALSE(call("send_message", Json{{"target", "bob"}, {"body", "hi"}, {"from", "alice"}}).is_error);

    ToolResult peeked = call("peek", Json{{"perch", "bob"}});
    ASSERT_FALSE(peeked.is_error) << peeked.text;
    // The two forms differ for peek: the text is the bare array of messages, while the structured
    // result is an object that holds this array under "messages".
    EXPECT_EQ(Json::parse(peeked.text), peeked.structured["messages"]);
    ASSERT_EQ(peeked.structured["messages"].size(), 1u);
    EXPECT_EQ(peeked.structured["messages"][0]["body"], "hi");
    EXPECT_EQ(peeked.structured["messages"][0]["from"], "alice");

    // bob is the only perch, so asking for all and asking for bob must give the same single row.
    for (const Json& arguments : {Json::object(), Json{{"perch", "bob"}}}) {
        ToolResult status = call("status", arguments);
        ASSERT_FALSE(status.is_error) << status.text;
        EXPECT_EQ(Json::parse(status.text), status.structured);
        ASSERT_EQ(status.structured["perches"].size(), 1u) << status.text;
        EXPECT_EQ(status.structured["perches"][0]["id"], "bob");
    }
    // An id with a slash could lead out of its directory and is refused before any lookup. peek,
    // unlike status, cannot do without a perch.
    EXPECT_TRUE(call("status", Json{{"perch", "a/b"}}).is_error);
    EXPECT_TRUE(call("peek", Json::object()).is_error);
}

TEST_F(ToolsTest, BadArgumentsAreErrorResultsAndTouchNothing) {
    struct Case {
        std::string tool;
        Json arguments;
        // A fragment that has to occur in the error text. It usually names the argument at fault,
        // which shows that the call failed for the reason meant and not for some other one.
        std::string says;
    };
    // Some rows sit right at a limit: 59 against a minimum period of 60, 201 characters against
    // 200, an "until" one second before the first pulse. 1797372395000 is taken for milliseconds,
    // and the answer offers it divided by 1000. 18446744073709551615 does not fit a signed 64-bit
    // integer, while 9223372036854775807 does but would overflow once the current time is added.
    for (const Case& c : std::vector<Case>{
             {"send_message", Json{{"body", "x"}}, "\"target\" is required"},
             {"send_message", Json{{"target", "a/b"}, {"body", "x"}}, "invalid perch id"},
             {"send_message", Json{{"target", "bob"}, {"body", 5}}, "\"body\" must be a string"},
             {"send_message", Json{{"target", "bob"}, {"body", "x"}, {"from", ""}}, "\"from\""},
             {"send_message", Json{{"target", "bob"}, {"message", "x"}}, "unknown argument \"message\""},
             {"send_message", Json{{"target", "bob"}, {"to", "bob"}, {"body", "x"}}, "not both"},
             {"send_message", Json{{"to", Json::array()}, {"body", "x"}}, "\"to\" names no perch"},
             {"send_message", Json{{"to", Json::array({"bob", 5})}, {"body", "x"}}, "\"to\" must be a perch id or a list"},
             {"send_message", Json{{"to", Json::array({"bob", "a/b"})}, {"body", "x"}}, "\"to\": invalid perch id 'a/b'"},
             {"send_message", Json{{"to", Json::array({"bob"})}, {"body", " "}}, "\"body\" is empty"},
             {"send_message", Json{{"all", true}, {"under", "lead"}, {"body", "x"}}, "cannot be combined"},
             {"send_message", Json{{"all", "yes"}, {"body", "x"}}, "\"all\" must be true or false"},
             {"send_message", Json{{"all", true}, {"body", "x"}}, "\"all\" selects no perch: no listener is running"},
             {"send_message", Json{{"under", "bob"}, {"to", "dan"}, {"body", "x"}},
              "\"under\" selects no perch: bob has no nested perches"},
             {"send_message", Json{{"under", "a/b"}, {"body", "x"}}, "\"under\": invalid perch id 'a/b'"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"message", "x"}}, "exactly one of"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", 1}, {"in", 1}, {"message", "x"}}, "exactly one of"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"in", -1}, {"message", "x"}}, "negative"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"in", 1.5}, {"message", "x"}}, "whole number"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", "soon"}, {"message", "x"}}, "\"at\": "},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", 1797372395000}, {"message", "x"}},
              "looks like milliseconds since the epoch; give seconds (1797372395)"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", "1797372395000"}, {"message", "x"}}, "milliseconds"},
             {"schedule_pulse", Json{{"message", "x"}, {"in", 1}}, "\"perch\" is required"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", 18446744073709551615u}, {"message", "x"}}, "range"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"in", 9223372036854775807}, {"message", "x"}}, "largest"},
             {"schedule_pulse", Json{{"perch", ".."}, {"in", 1}, {"message", "x"}}, "invalid perch id"},
             {"send_message", Json{{"target", std::string(201, 'b')}, {"body", "x"}}, "the limit is 200"},
             {"send_message", Json{{"target", "bob"}, {"body", "x"}, {"from", std::string(201, 'b')}}, "the limit is 200"},
             {"schedule_pulse", Json{{"perch", std::string(201, 'b')}, {"in", 1}, {"message", "x"}}, "the limit is 200"},
             {"send_message", Json{{"target", "bob"}, {"body", ""}}, "\"body\" is empty"},
             {"send_message", Json{{"target", "bob"}, {"body", " \n"}}, "\"body\" is empty"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"in", 1}, {"message", ""}}, "\"message\" is empty"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"every", 59}, {"message", "x"}}, "at least 60"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"in", 1}, {"count", 2}, {"message", "x"}}, "go with \"every\""},
             {"schedule_pulse", Json{{"perch", "bob"}, {"every", 60}, {"count", 0}, {"message", "x"}}, "at least 1"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"every", 60}, {"count", 2}, {"until", 4102444800}, {"message", "x"}},
              "not both"},
             {"schedule_pulse", Json{{"perch", "bob"}, {"at", 4102444800}, {"every", 60}, {"until", 4102444799}, {"message", "x"}},
              "comes before the first pulse"},
         }) {
        ToolResult result = call(c.tool, c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments.dump();
        EXPECT_NE(result.text.find(c.says), std::string::npos) << c.arguments.dump() << " -> " << result.text;
    }
    // Most rows name bob, so one look afterwards covers them together. It matters most for the
    // list of "bob" and "a/b": the whole list has to be checked before the first send, or bob
    // would already have his message when the call is refused. ensure_qivery_dir() creates only
    // the parent directory, not bob's.
    EXPECT_FALSE(std::filesystem::exists(ensure_qivery_dir() / "bob"));
    EXPECT_FALSE(std::filesystem::exists(pulse_file_path("bob")));
}

}  // namespace
}  // namespace qiv::mcp

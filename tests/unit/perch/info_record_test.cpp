/*
 * Pins the JSON form of an info record from both sides: the exact text info_json_to_text writes,
 * and which texts parse_info_json takes or refuses. The writing tests start from sample_record,
 * change some members and in places parse the result again. read_listener_pid is a second, looser
 * reader, tried on info.json files, and it finds a pid in records that the strict parser refuses.
 * The remaining tests cover the climb through a process table to a host process and the default
 * session id.
 */
#include "perch/info_record.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "test_support.h"

namespace qiv {
namespace {

using testing::spit;

// Leaves the optional members unset, so the text ends right after state. pid holds either a number
// or a text, and the std::uint32_t picks the number.
InfoJson sample_record() {
    InfoJson record;
    record.qiv_id = "lead";
    record.started = "2025-01-02 03:04:05 PST";
    record.mode = "msg";
    record.pid = std::uint32_t{4242};
    record.session_id = "s-1";
    record.state = PerchState::listener;
    return record;
}

// Must match sample_record byte for byte. The history test cuts off its closing brace, and the
// listener pid test expects 4242 from it.
const std::string kSampleText =
    R"({"qiv_id":"lead","started":"2025-01-02 03:04:05 PST","mode":"msg","pid":4242,"session_id":"s-1",)"
    R"("state":"listener"})";

TEST(InfoJsonText, WritesPresentMembersInRecordOrder) {
    EXPECT_EQ(info_json_to_text(sample_record()).value(), kSampleText);

    InfoJson full = sample_record();
    full.pid = std::string("BUSY");
    full.state = PerchState::live;
    // Zero is a present value, not an unset one: the text must hold "parent_pid":0 rather than
    // skip the member.
    full.parent_pid = 0;
    full.parent_id = "boss";
    full.agent_id = "agent";
    full.cwd = "C:/work/proj";
    full.project_history = {{"qiv", "main", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"},
                            {"other", "", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}};
    EXPECT_EQ(info_json_to_text(full).value(),
              R"({"qiv_id":"lead","started":"2025-01-02 03:04:05 PST","mode":"msg","pid":"BUSY","session_id":"s-1",)"
              R"("state":"live","parent_pid":0,"parent_id":"boss","agent_id":"agent","cwd":"C:/work/proj",)"
              R"("project_history":[{"name":"qiv","branch":"main","first_seen":"2025-01-01T00:00:00Z",)"
              R"("last_seen":"2025-01-02T00:00:00Z"},{"name":"other","branch":"","first_seen":)"
              R"("2025-01-01T00:00:00Z","last_seen":"2025-01-01T00:00:00Z"}]})");
    EXPECT_EQ(parse_info_json(info_json_to_text(full).value()).value(), full);

    InfoJson history_only = sample_record();
    history_only.project_history = full.project_history;
    std::string text = info_json_to_text(history_only).value();
    EXPECT_TRUE(text.starts_with(kSampleText.substr(0, kSampleText.size() - 1) + ",\"project_history\":[")) << text;
}

TEST(InfoJsonText, EscapesOnlyWhatJsonRequires) {
    InfoJson record = sample_record();
    record.qiv_id = "q\"b\\s/\n\t\x01\x7F caf\xC3\xA9 \xF0\x9F\x90\xA6";
    std::string text = info_json_to_text(record).value();
    EXPECT_NE(text.find(R"("qiv_id":"q\"b\\s/\n\t\u0001)" "\x7F caf\xC3\xA9 \xF0\x9F\x90\xA6\""), std::string::npos)
        << text;
    EXPECT_EQ(parse_info_json(text).value().qiv_id, record.qiv_id);

    // 0xFF occurs in no valid UTF-8 text. Writing still succeeds and puts U+FFFD (bytes EF BF BD)
    // in its place, so such an id does not come back unchanged when read.
    record.qiv_id = "bad\xFF";
    auto written = info_json_to_text(record);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("\"bad\xEF\xBF\xBD\""), std::string::npos) << *written;
}

TEST(InfoJsonText, NewRecordCarriesTheListenerValues) {
    InfoJson record = new_info_json("lead", "msg", 77, "sess", PerchState::live, 12u, "C:/w");
    EXPECT_EQ(record.qiv_id, "lead");
    EXPECT_EQ(record.mode, "msg");
    EXPECT_EQ(record.pid, PidValue(std::uint32_t{77}));
    EXPECT_EQ(record.session_id, "sess");
    EXPECT_EQ(record.state, PerchState::live);
    EXPECT_EQ(record.parent_pid, 12u);
    EXPECT_EQ(record.cwd, "C:/w");
    EXPECT_EQ(record.parent_id, std::nullopt);
    EXPECT_EQ(record.agent_id, std::nullopt);
    EXPECT_TRUE(record.project_history.empty());
    EXPECT_TRUE(std::regex_match(record.started, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))")));
}

TEST(InfoJsonRead, ReadingRules) {
    // Each case replaces or adds members of the sample text.
    const std::string head = R"({"qiv_id":"lead","started":"t","mode":"msg",)";
    // The tail already holds session_id and state. A case that puts state before it therefore
    // makes a duplicate, while the cases for a bad state or a missing session leave the tail out
    // and close the object themselves.
    const std::string tail = R"("session_id":"s","state":"listener"})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The pid must fit 32 unsigned bits: 4294967295 is taken and 4294967296 is refused, not
    // wrapped. A null counts as absent for parent_pid, parent_id, agent_id and cwd, but is an
    // error for pid and project_history. In a history entry an unknown member is skipped, while a
    // missing or repeated known one refuses the whole text.
    const Case cases[] = {
        {"number pid", head + R"("pid":4294967295,)" + tail, true},
        {"busy pid", head + R"("pid":"BUSY",)" + tail, true},
        {"pid too big", head + R"("pid":4294967296,)" + tail, false},
        {"negative pid", head + R"("pid":-1,)" + tail, false},
        {"fractional pid", head + R"("pid":1.5,)" + tail, false},
        {"null pid", head + R"("pid":null,)" + tail, false},
        {"missing pid", head + tail, false},
        {"members reordered",
         R"({"state":"touch","pid":1,"session_id":"s","mode":"m","started":"t","qiv_id":"x"})", true},
        {"extra member", head + R"("pid":1,"extra":{"deep":[1,2]},)" + tail, true},
        {"extra duplicate ignored", head + R"("pid":1,"extra":1,"extra":2,)" + tail, true},
        {"null optionals",
         head + R"("pid":1,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null,)" + tail, true},
        {"capital state", head + R"("pid":1,"session_id":"s","state":"Live"})", false},
        {"unknown state", head + R"("pid":1,"session_id":"s","state":"sleeping"})", false},
        {"duplicate key", head + R"("pid":1,"pid":2,)" + tail, false},
        {"duplicate state", head + R"("pid":1,"state":"live",)" + tail, false},
        {"missing session", head + R"("pid":1,"state":"listener"})", false},
        {"number as mode", R"({"qiv_id":"x","started":"t","mode":3,"pid":1,)" + tail, false},
        {"cwd wrong type", head + R"("pid":1,"cwd":5,)" + tail, false},
        {"parent_pid negative", head + R"("pid":1,"parent_pid":-3,)" + tail, false},
        {"parent_pid text", head + R"("pid":1,"parent_pid":"7",)" + tail, false},
        {"history entry", head + R"("pid":1,"project_history":[{"name":"a","branch":"b","first_seen":"f",)"
                              R"("last_seen":"l","x":1}],)" + tail, true},
        {"history entry missing member",
         head + R"("pid":1,"project_history":[{"name":"a","branch":"b","first_seen":"f"}],)" + tail, false},
        {"history entry duplicate",
         head + R"("pid":1,"project_history":[{"name":"a","name":"b","branch":"b","first_seen":"f",)"
                R"("last_seen":"l"}],)" + tail,
         false},
        {"history not array", head + R"("pid":1,"project_history":{},)" + tail, false},
        {"history null", head + R"("pid":1,"project_history":null,)" + tail, false},
        {"history of strings", head + R"("pid":1,"project_history":["a"],)" + tail, false},
        {"trailing text", head + R"("pid":1,)" + tail + " x", false},
        {"trailing space", head + R"("pid":1,)" + tail + " \n", true},
        {"not an object", "[1]", false},
        {"minimal psyche record", R"({"pid":123})", false},
        {"empty", "", false},
        {"truncated", head, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = parse_info_json(c.text);
        EXPECT_EQ(record.has_value(), c.ok) << (record ? "" : record.error());
        if (!record) {
            EXPECT_FALSE(record.error().empty());
        }
    }
}

TEST(InfoJsonRead, TypedReadKeepsValuesAndDropsUnknownMembers) {
    // Writing the record again shows what was kept: extra is gone, the null cwd is left out and
    // the members are back in record order.
    auto record = parse_info_json(
        R"({"extra":true,"state":"live","cwd":null,"pid":"BUSY","session_id":"s","mode":"msg",)"
        R"("started":"t","qiv_id":"lead","parent_pid":9})");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->pid, PidValue(std::string("BUSY")));
    EXPECT_EQ(record->state, PerchState::live);
    EXPECT_EQ(record->cwd, std::nullopt);
    EXPECT_EQ(record->parent_pid, 9u);
    EXPECT_EQ(info_json_to_text(*record).value(),
              R"({"qiv_id":"lead","started":"t","mode":"msg","pid":"BUSY","session_id":"s","state":"live",)"
              R"("parent_pid":9})");
    EXPECT_EQ(parse_info_json(R"({"qiv_id":"x","started":"t","mode":"m","pid":1,"session_id":"s","state":"working"})")
                  ->state,
              PerchState::working);
}

TEST(InfoJsonRead, PerchStateTextsRoundTrip) {
    // The position of a text here is the numeric value of its PerchState, because the loop casts
    // the index. Reordering the enumeration breaks the test, and a new state needs its text added
    // here and the bound 7 raised.
    const char* texts[] = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(perch_state_text(static_cast<PerchState>(i)), texts[i]);
        EXPECT_EQ(parse_perch_state(texts[i]), static_cast<PerchState>(i));
    }
    EXPECT_EQ(parse_perch_state("LIVE"), std::nullopt);
}

class ListenerPidTest : public testing::TempHomeTest {};

// read_listener_pid needs no complete record: {"pid":123} gives 123 although parse_info_json
// refuses that text. A missing file, broken JSON or an unsuitable pid gives no value.
TEST_F(ListenerPidTest, ReadsANonNegativeIntegerPidOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: no info.json
        std::optional<std::uint32_t> want;
    };
    // Two more cases part from the strict reader. 4294967297 is 2^32 + 1 and comes back as 1, its
    // low 32 bits, and of two pid members the last one counts.
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"minimal record", R"({"pid":123})", 123u},
        {"full record", kSampleText, 4242u},
        {"busy", R"({"pid":"BUSY"})", std::nullopt},
        {"negative", R"({"pid":-1})", std::nullopt},
        {"fractional", R"({"pid":1.5})", std::nullopt},
        {"low 32 bits", R"({"pid":4294967297})", 1u},
        {"missing", R"({"qiv_id":"x"})", std::nullopt},
        {"not json", "pid=5", std::nullopt},
        {"array", "[5]", std::nullopt},
        {"duplicate keeps last", R"({"pid":1,"pid":2})", 2u},
        {"bad record still read", R"({"pid":77,"state":"Live"})", 77u},
    };
    const fs::path dir = root() / "perch";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the file of the case before must go first; otherwise a
        // case without text would read a leftover pid.
        remove_file_quietly(dir / "info.json");
        if (c.text) spit(dir / "info.json", *c.text);
        EXPECT_EQ(read_listener_pid(dir), c.want);
    }
}

// find_host_pid_in climbs from the given pid by parent ids and answers with the nearest matching
// ancestor. Without a match it falls back to the direct parent, even one that has no entry of its
// own. It gives nothing if the starting pid has no entry or its parent id is zero.
TEST(HostPid, WalksUpToTheNearestClaudeAncestor) {
    using Table = std::vector<platform::ProcessEntry>;
    struct Case {
        const char* name;
        Table table;
        std::optional<std::uint32_t> want;
    };
    // A chain 100 -> 101 -> ... -> 100+n, each the parent of the one before.
    auto chain = [](int length, std::string top_name) {
        Table table;
        for (int i = 0; i < length; ++i) {
            table.push_back({static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(101 + i), "sh"});
        }
        table.push_back({static_cast<std::uint32_t>(100 + length), 1, std::move(top_name)});
        return table;
    };
    // Entries read pid, parent pid, name. chain(10) puts claude at 110, the tenth ancestor of 100,
    // which is still found; chain(11) puts it at 111, one step too far, so the answer is the
    // direct parent 101. In the cycle 50 and 60 name each other as parent, and the climb must
    // still end.
    const Case cases[] = {
        {"parent is Claude.exe", {{100, 50, "qiv.exe"}, {50, 1, "Claude.exe"}}, 50u},
        {"upper case name", {{100, 50, "qiv"}, {50, 40, "bash"}, {40, 1, "CLAUDE"}}, 40u},
        {"name cut at NUL", {{100, 50, "qiv"}, {50, 1, std::string("cl\0aude", 7)}}, 50u},
        {"no claude: immediate parent", {{100, 50, "qiv"}, {50, 40, "bash"}, {40, 1, "init"}}, 50u},
        {"claude within ten generations", chain(10, "claude"), 110u},
        {"claude beyond ten generations", chain(11, "claude"), 101u},
        {"parent missing from the table", {{100, 50, "qiv"}}, 50u},
        {"self missing from the table", {{50, 1, "claude"}}, std::nullopt},
        {"parent id zero", {{100, 0, "qiv"}}, std::nullopt},
        {"cycle", {{100, 50, "qiv"}, {50, 60, "a"}, {60, 50, "b"}}, 50u},
        {"self-parented", {{100, 100, "qiv"}}, 100u},
        {"empty snapshot", {}, std::nullopt},
        {"claudette counts", {{100, 50, "qiv"}, {50, 1, "claudette"}}, 50u},
        {"my-claude does not", {{100, 50, "qiv"}, {50, 40, "my-claude"}, {40, 1, "x"}}, 50u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_host_pid_in(c.table, 100), c.want);
    }
}

TEST(HostPid, LiveSystemAnswersWithARunningProcess) {
    EXPECT_TRUE(process_alive(platform::current_pid()));
    EXPECT_FALSE(process_alive(0));
    if (auto host = find_host_pid()) {
        EXPECT_TRUE(process_alive(*host));
        EXPECT_NE(*host, platform::current_pid());
    }
}

TEST(SessionId, IsClockNanosAndPid) {
    std::string id = default_session_id();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(id, match, std::regex(R"((\d+)-(\d+))"))) << id;
    EXPECT_EQ(match[2].str(), std::to_string(platform::current_pid()));
    auto nanos = wall_clock_nanos();
    ASSERT_TRUE(nanos);
    // The id was made before this clock reading, so its first part should not be larger. The lower
    // bound, 1.6e18 ns after 1970, falls in September 2020, which a value in microseconds would
    // miss by far.
    EXPECT_LE(std::stoull(match[1].str()), *nanos);
    EXPECT_GT(std::stoull(match[1].str()), 1'600'000'000'000'000'000ull);
}

}  // namespace
}  // namespace qiv

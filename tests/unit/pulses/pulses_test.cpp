/*
 * Tests the pulse store end to end: scheduling into a JSON file for an id, loading it back, firing
 * what is due into the spool, moving repeating pulses on, and cancelling by number. Tests that
 * touch files run in the PulseTest fixture, on the temporary home its base class sets up, and
 * compare exact file text, file stamps and spool rows. The usual path is schedule_pulse, then
 * load_pulse_file into a cache, then drain_due_into_cache, which fires and rewrites the file. The
 * cache is only a copy: the file decides what remains, and the returned stamp lets a listener
 * recognise its own write. Pure helpers for time text, series steps and the next epoch are checked
 * from tables of cases.
 */
#include "pulses/pulses.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "perch/naming.h"
#include "platform/platform.h"
#include "store/spool.h"
#include "test_support.h"

namespace qiv {

// Readable failure output; internal linkage so that no other test file clashes.
[[maybe_unused]] static void PrintTo(const PulseEntry& entry, std::ostream* out) {
    *out << "(" << entry.epoch << ", \"" << entry.message << "\"";
    // The two limits of a series are independent, so either, both or neither may be printed. An
    // entry with epoch 1, message m, a period of 60 and a count of 3 prints as (1, "m", every 60,
    // 3 left).
    if (entry.repeat) {
        *out << ", every " << entry.repeat->every_secs;
        if (entry.repeat->until) *out << " until " << *entry.repeat->until;
        if (entry.repeat->remaining) *out << ", " << *entry.repeat->remaining << " left";
    }
    *out << ")";
}

namespace {

using qiv::testing::slurp;
using qiv::testing::spit;

/// The names in the pulse file's folder: the file and its lock, and nothing a write left.
std::set<std::string> entries_beside(const std::filesystem::path& pulse_file) {
    // Directory iteration has no specified order, so a set makes the comparison independent of it.
    // An unexpected extra name shows up as a difference too.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(pulse_file.parent_path())) {
        names.insert(path_text(entry.path().filename()));
    }
    return names;
}

/// Fired one-shot pulses as the firing step reports them.
std::vector<FiredPulse> fired_once(const std::vector<PulseEntry>& entries) {
    std::vector<FiredPulse> fired;
    // Only the entry is supplied; whatever else a FiredPulse holds keeps its default, which suits
    // a pulse with no next occurrence.
    for (const auto& entry : entries) fired.push_back(FiredPulse{entry});
    return fired;
}

// Reduces firing results to their entries, in order, so that they can be compared with a plain
// list of expected pulses.
std::vector<PulseEntry> entries_of(const std::vector<FiredPulse>& fired) {
    std::vector<PulseEntry> entries;
    for (const auto& pulse : fired) entries.push_back(pulse.entry);
    return entries;
}

class PulseTest : public qiv::testing::TempHomeTest {
protected:
    // The base class goes first and the trace switch is unset on top of it. Without that, a
    // YRN_TRACE inherited from the caller's environment would add debug lines to the stderr that
    // some tests compare.
    void SetUp() override {
        TempHomeTest::SetUp();
        trace_.emplace("YRN_TRACE", std::nullopt);
    }
    // Undoes SetUp in reverse order: the environment override ends before the base class takes
    // down what it set up.
    void TearDown() override {
        trace_.reset();
        TempHomeTest::TearDown();
    }

    static std::vector<SpoolRow> spool_rows(std::string_view id) {
        auto rows = peek_undelivered_by_id(id);
        // The fatal ASSERT macros need a function returning void, so a failed read is recorded
        // with EXPECT and an empty list is returned. The error text is only touched when there is
        // an error.
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
        return rows ? *rows : std::vector<SpoolRow>{};
    }

    /// The pulse messages in the spool, in row order (the text after "): ").
    static std::vector<std::string> fired_messages(std::string_view id) {
        std::vector<std::string> out;
        for (const auto& row : spool_rows(id)) {
            // The first match ends the header, because neither form of time text contains this
            // separator. A message that has the same three characters therefore stays whole. For a
            // body ending in "fired=F): past" the cut leaves "past"; a body without the separator
            // is returned complete, which makes the mismatch visible.
            auto at = row.body.find("): ");
            out.push_back(at == std::string::npos ? row.body : row.body.substr(at + 3));
        }
        return out;
    }

private:
    std::optional<qiv::testing::ScopedEnv> trace_;
};

// --------------------------------------------------------------- the pulse file

TEST_F(PulseTest, ScheduleWritesTheSpecifiedLayout) {
    // Pins the layout byte for byte: two-space indent, the message repeated under "purpose", and
    // no newline after the closing bracket.
    ASSERT_TRUE(schedule_pulse("alpha", 1700000000, "wake up"));
    const auto path = pulse_file_path("alpha");
    EXPECT_EQ(path, home() / "pulses" / "alpha.json");
    EXPECT_EQ(slurp(path),
              "[\n"
              "  {\n"
              "    \"epoch\": 1700000000,\n"
              "    \"message\": \"wake up\",\n"
              "    \"purpose\": \"wake up\"\n"
              "  }\n"
              "]");

    // New pulses are appended, not sorted in: epoch -3 lies before the first entry's epoch and
    // still comes second. Negative epochs are valid input.
    ASSERT_TRUE(schedule_pulse("alpha", -3, "second"));
    EXPECT_EQ(slurp(path),
              "[\n"
              "  {\n"
              "    \"epoch\": 1700000000,\n"
              "    \"message\": \"wake up\",\n"
              "    \"purpose\": \"wake up\"\n"
              "  },\n"
              "  {\n"
              "    \"epoch\": -3,\n"
              "    \"message\": \"second\",\n"
              "    \"purpose\": \"second\"\n"
              "  }\n"
              "]");
    auto loaded = load_pulse_file(path);
    EXPECT_EQ(loaded.entries, (std::vector<PulseEntry>{{1700000000, "wake up"}, {-3, "second"}}));
    // The stamp that comes with the entries must equal the one read directly from the file, since
    // the listener compares the two to decide whether to reload.
    EXPECT_EQ(loaded.stamp, platform::file_stamp(path));
    EXPECT_EQ(entries_beside(path), (std::set<std::string>{"alpha.json", "alpha.json.lock"}));
}

// Content that cannot be extended as an array is replaced by an array holding just the new pulse,
// and scheduling still succeeds.
TEST_F(PulseTest, ScheduleStartsOverFromAnythingButAnArray) {
    const std::string only_new_pulse =
        "[\n  {\n    \"epoch\": 5,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]";
    // The cases include valid JSON of the wrong type, text that is no JSON, a complete array with
    // more text behind it, and a string that breaks off. The third one shows that the whole text
    // must parse, not only its beginning.
    for (std::string_view before : {"{}", "not json", "[1] [2]", "", "[\"unterminated"}) {
        SCOPED_TRACE(before);
        spit(pulse_file_path("beta"), before);
        ASSERT_TRUE(schedule_pulse("beta", 5, "m"));
        EXPECT_EQ(slurp(pulse_file_path("beta")), only_new_pulse);
    }
}

// Loading and scheduling treat odd elements differently. Loading takes only objects with an
// integer epoch that fits 64 signed bits and a string message; scheduling carries all the others
// through, with their members in the same order, so data it does not understand survives an
// append.
TEST_F(PulseTest, ScheduleKeepsForeignElementsThatLoadSkips) {
    // The big numbers probe the range: 9223372036854775808 is one above the largest signed 64-bit
    // value and is skipped by loading, while -9223372036854775808 is the smallest and is accepted.
    // The 30-digit number fits no 64-bit integer, so its digits must be carried over as text;
    // going through a double would change them.
    spit(pulse_file_path("gamma"),
         R"([{"epoch": 1.5, "message": "fraction"},
             {"epoch": "123", "message": "numeric string"},
             {"epoch": 9223372036854775808, "message": "just too big"},
             {"epoch": 123456789012345678901234567890, "message": "far too big"},
             {"epoch": -9223372036854775808, "message": "smallest"},
             {"message": "no epoch"}, {"epoch": 4},
             42,
             {"extra": [1, {}, []], "message": "ok \u00e9", "epoch": 7}])");
    ASSERT_TRUE(schedule_pulse("gamma", 8, "new"));
    // Values stay the same but the formatting is normalised: the escaped character comes back as
    // its two UTF-8 bytes, C3 A9, and empty containers stay on one line.
    EXPECT_EQ(slurp(pulse_file_path("gamma")),
              "[\n"
              "  {\n    \"epoch\": 1.5,\n    \"message\": \"fraction\"\n  },\n"
              "  {\n    \"epoch\": \"123\",\n    \"message\": \"numeric string\"\n  },\n"
              "  {\n    \"epoch\": 9223372036854775808,\n    \"message\": \"just too big\"\n  },\n"
              "  {\n    \"epoch\": 123456789012345678901234567890,\n    \"message\": \"far too big\"\n  },\n"
              "  {\n    \"epoch\": -9223372036854775808,\n    \"message\": \"smallest\"\n  },\n"
              "  {\n    \"message\": \"no epoch\"\n  },\n"
              "  {\n    \"epoch\": 4\n  },\n"
              "  42,\n"
              "  {\n    \"extra\": [\n      1,\n      {},\n      []\n    ],\n"
              "    \"message\": \"ok \xC3\xA9\",\n    \"epoch\": 7\n  },\n"
              "  {\n    \"epoch\": 8,\n    \"message\": \"new\",\n    \"purpose\": \"new\"\n  }\n"
              "]");
    EXPECT_EQ(load_pulse_file(pulse_file_path("gamma")).entries,
              (std::vector<PulseEntry>{{std::numeric_limits<std::int64_t>::min(), "smallest"},
                                       {7, "ok \xC3\xA9"},
                                       {8, "new"}}));
}

TEST_F(PulseTest, MessagesRoundTripUnchanged) {
    const std::string message = "say \"hi\"\nto Zoë and \xE6\x97\xA5\xE6\x9C\xAC \\ \t\x01 end";
    ASSERT_TRUE(schedule_pulse("delta", 42, message));
    const std::string text = slurp(pulse_file_path("delta"));
    EXPECT_NE(text.find(R"("message": "say \"hi\"\nto Zoë and 日本 \\ \t\u0001 end")"), std::string::npos) << text;
    EXPECT_EQ(load_pulse_file(pulse_file_path("delta")).entries, (std::vector<PulseEntry>{{42, message}}));
}

TEST_F(PulseTest, ScheduleRefusesWhatItCannotStore) {
    struct Case {
        std::string id;
        std::string message;
    };
    // The id becomes part of a file name, so path separators, a colon, the two dot names and an
    // embedded zero byte are refused. That last id needs the explicit length 3, because building
    // it from the bare literal would stop after "a". The final case has a valid id but a message
    // that is not UTF-8.
    const std::vector<Case> cases = {
        {"", "m"}, {".", "m"}, {"..", "m"}, {"a/b", "m"}, {"a\\b", "m"}, {"a:b", "m"}, {std::string("a\0b", 3), "m"},
        {"epsilon", "bad \xFF byte"},
    };
    // A pulse that already exists lets the test show that the refused message for the same id
    // leaves the stored file unchanged.
    ASSERT_TRUE(schedule_pulse("epsilon", 1, "kept"));
    const std::string before = slurp(pulse_file_path("epsilon"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_FALSE(schedule_pulse(c.id, 1, c.message));
    }
    EXPECT_EQ(slurp(pulse_file_path("epsilon")), before);
    std::vector<std::string> names;
    // Listing the whole folder proves that no refused id left a file or a lock behind. The names
    // are sorted below because the iteration order is unspecified.
    for (const auto& item : std::filesystem::directory_iterator(home() / "pulses")) {
        names.push_back(path_text(item.path().filename()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"epsilon.json", "epsilon.json.lock"}));
}

TEST_F(PulseTest, LoadTellsMissingFromEmpty) {
    const auto path = pulse_file_path("zeta");
    auto missing = load_pulse_file(path);
    EXPECT_TRUE(missing.entries.empty());
    // Both a missing file and an empty array give no entries; only the stamp tells them apart,
    // being absent here and present below.
    EXPECT_FALSE(missing.stamp);

    spit(path, "[]");
    auto empty = load_pulse_file(path);
    EXPECT_TRUE(empty.entries.empty());
    ASSERT_TRUE(empty.stamp);
    EXPECT_EQ(empty.stamp, platform::file_stamp(path));

    spit(path, "garbage");
    EXPECT_TRUE(load_pulse_file(path).entries.empty());
}

TEST_F(PulseTest, RewriteWritesOnlyEpochAndMessage) {
    const auto path = pulse_file_path("eta");
    ASSERT_TRUE(schedule_pulse("eta", 1, "one"));

    // The list replaces the content instead of being merged, so "one" disappears. The "purpose"
    // member that scheduling adds is not written by a rewrite.
    rewrite_pulse_file(path, {{2, "two"}, {-1, "three"}});
    EXPECT_EQ(slurp(path),
              "[\n  {\n    \"epoch\": 2,\n    \"message\": \"two\"\n  },\n"
              "  {\n    \"epoch\": -1,\n    \"message\": \"three\"\n  }\n]");

    // An empty list leaves a file with an empty array; the file is not deleted.
    rewrite_pulse_file(path, {});
    EXPECT_EQ(slurp(path), "[]");

    // A message that is not UTF-8 must not cost the other pulses their place.
    rewrite_pulse_file(path, {{3, "ok"}, {4, "bad \xFF"}});
    // The byte FF is stored as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    // Scheduling refuses such a message, whereas a rewrite repairs it, because failing here would
    // lose the whole list.
    EXPECT_EQ(load_pulse_file(path).entries, (std::vector<PulseEntry>{{3, "ok"}, {4, "bad \xEF\xBF\xBD"}}));
    EXPECT_EQ(entries_beside(path), (std::set<std::string>{"eta.json", "eta.json.lock"}));
}

// Removal works by count: a fired entry takes away one match, not all equal ones. Two copies of
// (1, "a") with one fired leave one copy, and a fired entry that is not in the file is ignored.
TEST_F(PulseTest, RemoveFiredTakesEachFiredEntryOnce) {
    const auto path = pulse_file_path("theta");
    spit(path, R"([{"epoch": 1, "message": "a"}, {"epoch": 1, "message": "a"}, {"epoch": "x", "message": "bad"},
                  {"epoch": 2, "message": "b", "purpose": "b"}, {"epoch": 1, "message": "c"}])");
    auto after = remove_fired_pulses(path, fired_once({{1, "a"}, {1, "c"}, {9, "not there"}}));
    // As something matched, the file is rewritten from the loadable entries, so the element with
    // the text epoch and the "purpose" member are both gone.
    EXPECT_EQ(after.entries, (std::vector<PulseEntry>{{1, "a"}, {2, "b"}}));
    EXPECT_EQ(slurp(path),
              "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  },\n"
              "  {\n    \"epoch\": 2,\n    \"message\": \"b\"\n  }\n]");
    EXPECT_EQ(after.stamp, platform::file_stamp(path));

    // Nothing of it on disk: the file keeps its content and its stamp.
    const auto stamp = platform::file_stamp(path);
    // With no match there is no write at all. An unchanged stamp matters to a listener, which
    // would otherwise reload for nothing.
    auto untouched = remove_fired_pulses(path, fired_once({{9, "not there"}}));
    EXPECT_EQ(untouched.entries, after.entries);
    EXPECT_EQ(untouched.stamp, stamp);
    EXPECT_EQ(platform::file_stamp(path), stamp);
}

// ------------------------------------------------------------------- time texts

/// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so the leap day falls at the end of a year and the month formula
    // needs no leap case. January and February therefore belong to the year before.
    y -= m <= 2;
    // Integer division truncates towards zero, so negative years are shifted by 399 first to round
    // down. Year -1 then gives era -1 and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block of 400 years has 400 * 365 + 97 = 146097 days. For 1970-01-01 the year becomes 1969,
    // so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, and the
    // subtraction makes that day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Parses the text back to an instant instead of comparing it with a fixed string, so the result
// does not depend on the time zone of the machine. Text of any other shape must be the plain
// decimal epoch.
TEST(PulseTimeText, NamesTheSameInstantOrFallsBackToTheEpoch) {
    const std::regex shape(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})([+-])(\d{2}):(\d{2}))");
    for (std::int64_t epoch : {std::int64_t{0}, std::int64_t{1700000000}, wall_clock_secs(), std::int64_t{-5},
                               std::int64_t{-86400} * 400, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(epoch);
        const std::string text = pulse_time_text(epoch);
        std::smatch m;
        if (!std::regex_match(text, m, shape)) {
            EXPECT_EQ(text, std::to_string(epoch));
            continue;
        }
        auto n = [&](int i) { return std::stoi(m[i].str()); };
        // The text shows local time, so the offset has to be subtracted to get back to the epoch.
        // For epoch 0 in a zone at +01:00 the local value is 3600 and the offset is 3600, which
        // leaves 0.
        const std::int64_t offset = (m[7] == "-" ? -1 : 1) * (n(8) * 3600 + n(9) * 60);
        const std::int64_t local = days_from_civil(n(1), static_cast<unsigned>(n(2)), static_cast<unsigned>(n(3))) *
                                       86400 + n(4) * 3600 + n(5) * 60 + n(6);
        // Offsets with seconds (old local mean times) lose them in the text.
        EXPECT_LT(std::llabs(local - offset - epoch), 60);
    }
    // Far outside what the calendar conversion handles.
    EXPECT_EQ(pulse_time_text(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

// The message goes in unescaped, with its quotes and final newline intact; both times are inserted
// as given.
TEST(PulseTimeText, BodyTemplate) {
    EXPECT_EQ(pulse_message_body("T", "F", "say \"x\"\n"), "TIMED PULSE (target=T; fired=F): say \"x\"\n");
}

// ----------------------------------------------------------------------- firing

TEST_F(PulseTest, FiresDueEntriesInOrderAtTheSecondBoundary) {
    // Retried when the second changes during the pass, which would move the boundary.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A fresh id for each attempt keeps the rows of an abandoned attempt out of the final
        // count.
        const std::string id = "iota" + std::to_string(attempt);
        const std::int64_t now = wall_clock_secs();
        // The entries are deliberately not in time order. A pulse is due when its epoch is at or
        // before the current second, so now fires and now + 1 does not, and both result lists keep
        // the order of the input.
        const std::vector<PulseEntry> entries = {
            {now - 10, "past"}, {now + 100, "later"}, {-7, "negative"}, {now, "this second"}, {now + 1, "next second"}};
        FireResult result = fire_due_pulses(entries, id);
        // Reading the same second after the call as before it shows that the pass ran within that
        // second, so the boundary is exact.
        if (wall_clock_secs() != now) continue;

        EXPECT_EQ(entries_of(result.fired),
                  (std::vector<PulseEntry>{{now - 10, "past"}, {-7, "negative"}, {now, "this second"}}));
        EXPECT_EQ(result.remaining, (std::vector<PulseEntry>{{now + 100, "later"}, {now + 1, "next second"}}));
        const auto rows = spool_rows(id);
        // Fatal, because the rows are indexed below.
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& row : rows) EXPECT_EQ(row.from_id, id);
        // Searching backwards from position 0 can only match at the start, so a result of 0 means
        // the body begins with this text. The firing time that follows is left open.
        EXPECT_EQ(rows[0].body.rfind("TIMED PULSE (target=" + pulse_time_text(now - 10) + "; fired=", 0), 0u);
        EXPECT_TRUE(rows[0].body.ends_with("): past")) << rows[0].body;
        EXPECT_EQ(rows[1].body.rfind("TIMED PULSE (target=" + pulse_time_text(-7) + "; fired=", 0), 0u);
        EXPECT_EQ(fired_messages(id), (std::vector<std::string>{"past", "negative", "this second"}));
        return;
    }
    FAIL() << "the second changed during every attempt";
}

TEST_F(PulseTest, DrainRemovesFiredPulsesFromCacheAndFile) {
    const auto path = pulse_file_path("kappa");
    const std::int64_t now = wall_clock_secs();
    ASSERT_TRUE(schedule_pulse("kappa", now - 5, "x"));
    ASSERT_TRUE(schedule_pulse("kappa", now + 3600, "z"));
    ASSERT_TRUE(schedule_pulse("kappa", now - 3, "y"));
    // The cache now holds x, z and y, but not the pulse added next. This is the state of a
    // listener that has fallen behind its file.
    auto cache = load_pulse_file(path).entries;

    // Scheduled after the listener loaded the file: it must survive the rewrite.
    ASSERT_TRUE(schedule_pulse("kappa", now + 7200, "w"));

    // The drain fires x and y from the cache but takes them out of the current file content, then
    // refreshes the cache from the result. That is how w, which the cache did not have, ends up in
    // both.
    auto stamp = drain_due_into_cache(cache, "kappa", path);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 3600, "z"}, {now + 7200, "w"}}));
    EXPECT_EQ(slurp(path), "[\n  {\n    \"epoch\": " + std::to_string(now + 3600) +
                               ",\n    \"message\": \"z\"\n  },\n  {\n    \"epoch\": " + std::to_string(now + 7200) +
                               ",\n    \"message\": \"w\"\n  }\n]");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp, platform::file_stamp(path));
    EXPECT_EQ(fired_messages("kappa"), (std::vector<std::string>{"x", "y"}));

    // Draining the last pulse must leave an empty array behind, not a missing file.
    rewrite_pulse_file(path, {{now - 1, "last"}});
    cache = load_pulse_file(path).entries;
    drain_due_into_cache(cache, "kappa", path);
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(slurp(path), "[]");
}

// With nothing fired there is no rewrite, and the empty return value tells the caller to keep the
// stamp it has.
TEST_F(PulseTest, DrainWithNothingDueLeavesTheFileAlone) {
    const auto path = pulse_file_path("lambda");
    ASSERT_TRUE(schedule_pulse("lambda", wall_clock_secs() + 3600, "future"));
    const std::string text = slurp(path);
    const auto stamp = platform::file_stamp(path);
    auto cache = load_pulse_file(path).entries;

    EXPECT_FALSE(drain_due_into_cache(cache, "lambda", path));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(slurp(path), text);
    EXPECT_EQ(platform::file_stamp(path), stamp);

    std::vector<PulseEntry> empty;
    const auto untouched = pulse_file_path("lambda-none");
    // An empty cache must not bring a file into being for an id that has none.
    EXPECT_FALSE(drain_due_into_cache(empty, "lambda-none", untouched));
    EXPECT_FALSE(path_exists(untouched));
}

// The file outranks the cache. With the file gone, the future pulse that only the cache still
// holds is dropped as well, and the drain does not write the file anew.
TEST_F(PulseTest, DrainAfterTheFileWasDeletedKeepsNoPulses) {
    const auto path = pulse_file_path("omicron");
    ASSERT_TRUE(schedule_pulse("omicron", wall_clock_secs() - 1, "due"));
    ASSERT_TRUE(schedule_pulse("omicron", wall_clock_secs() + 3600, "withdrawn"));
    auto cache = load_pulse_file(path).entries;
    remove_file_quietly(path);

    EXPECT_FALSE(drain_due_into_cache(cache, "omicron", path));
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(path_exists(path));
}

TEST_F(PulseTest, UnwritableSpoolIsReportedAndThePulseStillLeaves) {
    const auto path = pulse_file_path("mu");
    // The perch directory's place is taken by a file, so the spool cannot be opened.
    spit(perch_path("mu"), "in the way");
    // Scheduling needs only the pulse file, so it succeeds even though the spool for this id
    // cannot be opened.
    ASSERT_TRUE(schedule_pulse("mu", wall_clock_secs() - 1, "lost"));
    auto cache = load_pulse_file(path).entries;

    ::testing::internal::CaptureStderr();
    drain_due_into_cache(cache, "mu", path);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The failure is one line on stderr; the fixture has the trace switch unset, so no debug lines
    // disturb the count. The pulse leaves cache and file regardless, so the same failure is not
    // repeated on each later turn.
    EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for mu: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(slurp(path), "[]");
}

// The switch looks at the value, not just at whether the variable is set: "0" turns tracing off,
// while "false" turns it on like "1".
TEST_F(PulseTest, TraceSwitchGatesTheDebugLines) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const std::vector<Case> cases = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"false", true}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const std::string id = "nu" + std::to_string(i);
        const auto path = pulse_file_path(id);
        // Sits inside the fixture's own override and lasts for one turn of the loop, so each case
        // starts from the unset state.
        qiv::testing::ScopedEnv trace("YRN_TRACE", c.value);
        // The message carries a quote, a backslash, a newline and an escape byte, because the
        // trace prints it in two ways: escaped in the list of entries and raw in the firing line.
        ASSERT_TRUE(schedule_pulse(id, 1000, "due \"q\"\\\n\x1b"));
        ASSERT_TRUE(schedule_pulse(id, wall_clock_secs() + 3600, "later"));
        auto cache = load_pulse_file(path).entries;
        std::vector<PulseEntry> empty;

        ::testing::internal::CaptureStderr();
        drain_due_into_cache(cache, id, path);
        drain_due_into_cache(empty, id, path);
        const std::string err = ::testing::internal::GetCapturedStderr();

        if (!c.on) {
            EXPECT_EQ(err, "");
            continue;
        }
        const std::string target = pulse_time_text(1000);
        // Clock readings are matched as any digits. A plus sign in the target's offset would act
        // as a repeat operator in the pattern, so it is escaped first. The second drain, with an
        // empty cache, adds the last two lines.
        const std::regex expected(
            "\\[DRAIN-DEBUG\\] called with 2 entries\n"
            "\\[DRAIN-DEBUG\\] now_secs\\(\\)=\\d+, entries: \\[\\(1000, \"due \\\\\"q\\\\\"\\\\\\\\\\\\n\\\\u\\{1b\\}\"\\), "
            "\\(\\d+, \"later\"\\)\\]\n"
            "\\[FIRE\\] epoch=1000 target=" + std::regex_replace(target, std::regex(R"([+])"), R"(\+)") +
            " message=due \"q\"\\\\\n\x1b\n"
            "\\[FIRE\\] spooled to " + id + "\n"
            "\\[DRAIN-DEBUG\\] fired=1, remaining=1\n"
            "\\[DRAIN-DEBUG\\] called with 0 entries\n"
            "\\[DRAIN-DEBUG\\] cache empty, returning early\n");
        EXPECT_TRUE(std::regex_match(err, expected)) << err;
    }
}

// The present second does not count as future, and the result is the smallest epoch wherever it
// stands: now + 5 before now + 2 gives now + 2. With nothing ahead there is no value.
TEST(NextFutureEpoch, SmallestStrictlyFutureEpoch) {
    const std::int64_t now = wall_clock_secs();
    struct Case {
        std::vector<std::int64_t> epochs;
        std::optional<std::int64_t> want;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{now - 1, now, -4}, std::nullopt},
        {{now + 5, now + 2}, now + 2},
        {{now + 9, now - 3, now + 3, now + 3}, now + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epochs.size());
        std::vector<PulseEntry> entries;
        for (auto epoch : c.epochs) entries.push_back({epoch, "m"});
        EXPECT_EQ(next_future_epoch(entries), c.want);
    }
}

// --------------------------------------------------------------- many processes

TEST_F(PulseTest, EveryPulseFromConcurrentSchedulersFiresExactlyOnce) {
    constexpr int kProcesses = 4;
    constexpr int kPulsesEach = 20;
    const std::string id = "xi";
    const auto path = pulse_file_path(id);
    auto exe_dir = platform::current_exe_path();
    ASSERT_TRUE(exe_dir);
    // The helper program is expected in the same folder as the running test binary; the existence
    // check gives a clear failure if it was not built there.
    const auto scheduler = exe_dir->parent_path() / QIV_PULSE_SCHEDULER_NAME;
    ASSERT_TRUE(path_exists(scheduler)) << display_path(scheduler);

    std::atomic<int> running{kProcesses};
    // Each slot starts as an error, so a launcher that never stored its exit code counts as a
    // failure.
    std::vector<std::expected<int, std::string>> codes(kProcesses, std::unexpected(std::string("not run")));
    std::vector<std::jthread> launchers;
    for (int p = 0; p < kProcesses; ++p) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // Each thread writes only its own slot, and it lowers the counter after that write, so a
        // reader that sees 0 also sees all the codes.
        launchers.emplace_back([&, p] {
            platform::ChildLaunch launch;
            launch.exe = scheduler;
            launch.args = {id, "p" + std::to_string(p), std::to_string(kPulsesEach)};
            codes[p] = platform::run_child_and_wait(launch);
            --running;
        });
    }

    // The listener's way: reload when the stamp changes, fire, remember the stamp of
    // its own rewrite.
    std::vector<PulseEntry> cache;
    std::optional<platform::FileStamp> last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Read before the file is looked at. If the schedulers were already done at this point,
        // the checks below see their last pulses; read afterwards, a pulse written in between
        // could be missed.
        const bool schedulers_done = running.load() == 0;
        // The codes may be read only once the counter is 0, hence the order of the two conditions.
        // An error slot also compares unequal to 0, so a failed launch ends the wait early instead
        // of running to the deadline.
        if (schedulers_done && std::ranges::any_of(codes, [](const auto& code) { return code != 0; })) break;
        if (auto stamp = platform::file_stamp(path); stamp != last) {
            auto loaded = load_pulse_file(path);
            cache = std::move(loaded.entries);
            // Takes the stamp that belongs to the loaded content, not the one tested above, since
            // a scheduler may have written between the two reads.
            last = loaded.stamp;
        }
        // Remembering the stamp of its own rewrite spares a reload. When nothing was written, the
        // old stamp has to stay.
        if (auto written = drain_due_into_cache(cache, id, path)) last = written;
        if (schedulers_done && cache.empty() && slurp(path) == "[]") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Destroying the threads joins them, so the codes are final even if the loop ended at the
    // deadline.
    launchers.clear();

    for (int p = 0; p < kProcesses; ++p) {
        ASSERT_TRUE(codes[p]) << codes[p].error();
        EXPECT_EQ(*codes[p], 0);
    }
    EXPECT_EQ(slurp(path), "[]");
    std::map<std::string, int> times_fired;
    for (const auto& message : fired_messages(id)) ++times_fired[message];
    // With 4 * 20 = 80 distinct messages expected, this catches lost and unknown ones; the loop
    // below catches a message fired twice. The size must be checked first, as indexing the map
    // adds absent keys.
    EXPECT_EQ(times_fired.size(), static_cast<std::size_t>(kProcesses * kPulsesEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int n = 0; n < kPulsesEach; ++n) {
            const std::string message = "p" + std::to_string(p) + "-" + std::to_string(n);
            EXPECT_EQ(times_fired[message], 1) << message;
        }
    }
}


// ----------------------------------------------------------------------- series

PulseEntry series(std::int64_t epoch, std::string message, PulseRepeat repeat) {
    return PulseEntry{epoch, std::move(message), repeat};
}

// The next epoch is the fired one plus the smallest number of whole periods that puts it strictly
// after now. Missed occurrences are skipped, not made up, and no value means that the series has
// ended.
TEST(NextInSeries, FollowsTheScheduleNotTheFiringTimeAndEnds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t t = 1797345000;
    struct Case {
        const char* what;
        PulseEntry fired;
        std::int64_t now;
        std::optional<PulseEntry> want;
    };
    // With a period of 60 and now at t + 610, ten periods reach only t + 600, so the answer is t +
    // 660. A firing lowers the count by one, and a count of 1 ends the series. The end time is
    // inclusive: t + 60 is allowed by an end of t + 60 but not by t + 59. Near the largest epoch
    // the next step would overflow, so the series ends there.
    const std::vector<Case> cases = {
        {"one-shot", {t, "m"}, t, std::nullopt},
        {"on its second", series(t, "m", {60}), t, series(t + 60, "m", {60})},
        {"late within the period", series(t, "m", {60}), t + 59, series(t + 60, "m", {60})},
        {"late by one period", series(t, "m", {60}), t + 60, series(t + 120, "m", {60})},
        {"after ten minutes down", series(t, "m", {60}), t + 610, series(t + 660, "m", {60})},
        {"count goes down", series(t, "m", {60, std::nullopt, 3}), t, series(t + 60, "m", {60, std::nullopt, 2})},
        {"count used up", series(t, "m", {60, std::nullopt, 1}), t, std::nullopt},
        {"last one before until", series(t, "m", {60, t + 60}), t, series(t + 60, "m", {60, t + 60})},
        {"past until", series(t, "m", {60, t + 59}), t, std::nullopt},
        {"missed up to past until", series(t, "m", {60, t + 300}), t + 300, std::nullopt},
        {"beyond the largest epoch", series(kMax - 30, "m", {60}), kMax - 30, std::nullopt},
        // The smallest epoch is 52 past a whole minute, t a whole minute.
        {"from the smallest epoch", series(kMin, "m", {60}), t, series(t + 52, "m", {60})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(next_in_series(c.fired, c.now), c.want);
    }
}

TEST_F(PulseTest, AOneMinuteSeriesFiresOnItsSecondsUntilItsCountIsUsedUp) {
    // The listener's turns over four minutes, one a second, with the clock given.
    const std::int64_t first = wall_clock_secs() - 3600;  // the spool's expiry must not take the rows
    // The one-shot pulse a day later must pass through all the turns unchanged.
    std::vector<PulseEntry> cache = {series(first, "check CI", {60, std::nullopt, 3}), {first + 3600 * 24, "later"}};
    std::vector<std::int64_t> fired_at;
    for (std::int64_t now = first - 5; now < first + 240; ++now) {
        // Passing the clock in makes four minutes run at once. The next occurrence comes back
        // among the remaining entries, so assigning them to the cache is what moves the series on.
        FireResult result = fire_due_pulses(cache, "rho", nullptr, now);
        if (!result.fired.empty()) fired_at.push_back(now);
        cache = result.remaining;
    }
    EXPECT_EQ(fired_at, (std::vector<std::int64_t>{first, first + 60, first + 120}));
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{first + 3600 * 24, "later"}}));
    std::vector<std::string> targets;
    // Cutting at the semicolon keeps the scheduled time and drops the firing time. The targets
    // must be the series' own seconds.
    for (const auto& row : spool_rows("rho")) targets.push_back(row.body.substr(0, row.body.find(';')));
    EXPECT_EQ(targets, (std::vector<std::string>{"TIMED PULSE (target=" + pulse_time_text(first),
                                                 "TIMED PULSE (target=" + pulse_time_text(first + 60),
                                                 "TIMED PULSE (target=" + pulse_time_text(first + 120)}));
}

TEST_F(PulseTest, FiringASeriesMovesItOnInTheSameRewrite) {
    const auto path = pulse_file_path("sigma");
    const std::int64_t now = wall_clock_secs();
    ASSERT_TRUE(schedule_pulse("sigma", now - 5, "once"));
    // This one is 605 seconds late with a period of 3600, so its next epoch is now - 605 + 3600 =
    // now + 2995, still before its end time.
    ASSERT_TRUE(schedule_pulse("sigma", now - 605, "hourly", PulseRepeat{3600, now + 7200}));
    ASSERT_TRUE(schedule_pulse("sigma", now + 900, "future series", PulseRepeat{60, std::nullopt, 2}));
    auto cache = load_pulse_file(path).entries;

    auto stamp = drain_due_into_cache(cache, "sigma", path);
    // The moved entry keeps its place in the list, ahead of the series that was not due, whose
    // count stays at 2 because it did not fire.
    const std::vector<PulseEntry> after = {series(now + 2995, "hourly", {3600, now + 7200}),
                                           series(now + 900, "future series", {60, std::nullopt, 2})};
    EXPECT_EQ(cache, after);
    EXPECT_EQ(load_pulse_file(path).entries, after);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp, platform::file_stamp(path));
    EXPECT_EQ(fired_messages("sigma"), (std::vector<std::string>{"once", "hourly"}));
    EXPECT_NE(slurp(path).find("\"repeat\": {\n      \"every\": 3600,\n      \"until\": " + std::to_string(now + 7200) +
                               "\n    }"),
              std::string::npos)
        << slurp(path);

    // Cancelled while it was firing: it is not brought back.
    ASSERT_TRUE(schedule_pulse("sigma", now - 1, "cancelled", PulseRepeat{60}));
    cache = load_pulse_file(path).entries;
    // Replacing the file between the load and the drain plays the part of a cancel by someone
    // else. The cache still holds the series, but as the file no longer does, the drain has
    // nothing to move on and must not add the next occurrence.
    rewrite_pulse_file(path, after);
    drain_due_into_cache(cache, "sigma", path);
    EXPECT_EQ(load_pulse_file(path).entries, after);
}

// What this release writes for a series, as it stands in a pulse file.
constexpr std::string_view kSeriesFile =
    "[\n"
    "  {\n"
    "    \"epoch\": 1797345000,\n"
    "    \"message\": \"stand-up\",\n"
    "    \"purpose\": \"stand-up\",\n"
    "    \"repeat\": {\n"
    "      \"every\": 86400,\n"
    "      \"remaining\": 5\n"
    "    }\n"
    "  }\n"
    "]";

TEST_F(PulseTest, AReaderThatKnowsNoRepeatSeesAValidOneShotPulse) {
    ASSERT_TRUE(schedule_pulse("tau", 1797345000, "stand-up", PulseRepeat{86400, std::nullopt, 5}));
    // Ties the constant to what scheduling really writes, so the checks below hold for real
    // output.
    ASSERT_EQ(slurp(pulse_file_path("tau")), kSeriesFile);

    // The rules of a release without series: an object whose "epoch" is an integer
    // and whose "message" is a string is a pulse; other members are ignored.
    auto document = nlohmann::json::parse(kSeriesFile);
    ASSERT_EQ(document.size(), 1u);
    EXPECT_TRUE(document[0]["epoch"].is_number_integer());
    EXPECT_EQ(document[0]["epoch"], 1797345000);
    EXPECT_EQ(document[0]["message"], "stand-up");

    // Its rewrite after firing keeps only those two: a one-shot pulse here too.
    spit(pulse_file_path("tau"), "[\n  {\n    \"epoch\": 1797431400,\n    \"message\": \"stand-up\"\n  }\n]");
    EXPECT_EQ(load_pulse_file(pulse_file_path("tau")).entries, (std::vector<PulseEntry>{{1797431400, "stand-up"}}));
}

TEST_F(PulseTest, ARepeatThatCannotGoOnLeavesAOneShotPulse) {
    // A repeat needs a positive integer period, and its limits must be usable too. If any part
    // fails, the whole repeat is dropped, yet the pulse itself still loads, so a malformed member
    // costs the repetition and not the message.
    for (std::string_view repeat : {R"(5)", R"({})", R"({"every": 0})", R"({"every": -60})", R"({"every": "60"})",
                                    R"({"every": 60.5})", R"({"every": 60, "remaining": 0})",
                                    R"({"every": 60, "until": "soon"})", R"({"until": 100})"}) {
        SCOPED_TRACE(repeat);
        spit(pulse_file_path("upsilon"), R"([{"epoch": 7, "message": "m", "repeat": )" + std::string(repeat) + "}]");
        EXPECT_EQ(load_pulse_file(pulse_file_path("upsilon")).entries, (std::vector<PulseEntry>{{7, "m"}}));
    }
    // A null end time counts as no end time, so this repeat stays valid.
    spit(pulse_file_path("upsilon"), R"([{"epoch": 7, "message": "m", "repeat": {"every": 60, "until": null}}])");
    EXPECT_EQ(load_pulse_file(pulse_file_path("upsilon")).entries, (std::vector<PulseEntry>{series(7, "m", {60})}));
    // Scheduling is stricter than loading and refuses such repeats outright. In the last one the
    // end time 6 lies before the first epoch 7, so not even the first firing would fit.
    for (const auto& bad : {PulseRepeat{0}, PulseRepeat{60, std::nullopt, 0}, PulseRepeat{60, 6}}) {
        EXPECT_FALSE(schedule_pulse("upsilon", 7, "m", bad));
    }
}

TEST(SeriesText, SaysHowItRepeatsAndWhatIsLeft) {
    const std::int64_t t = 1797345000;
    struct Case {
        PulseEntry entry;
        std::optional<std::int64_t> left;
        std::string text;
    };
    // Firings left include the pending one. With a period of a day and an end 4 days and 5 seconds
    // on, they fall on days 0 to 4, which makes 5. With both limits the smaller wins: ten minutes
    // would allow 11, but the count allows 2. An end time already past still leaves the pending
    // firing, so 1.
    const std::vector<Case> cases = {
        {{t, "m"}, std::nullopt, ""},
        {series(t, "m", {900}), std::nullopt, "every 15m"},
        {series(t, "m", {5400, std::nullopt, 3}), 3, "every 1h30m, 3 left"},
        {series(t, "m", {86400, t + 86400 * 4 + 5}), 5, "every 1d until " + pulse_time_text(t + 86400 * 4 + 5) + ", 5 left"},
        {series(t, "m", {60, t + 600, 2}), 2, "every 1m until " + pulse_time_text(t + 600) + ", 2 left"},
        {series(t, "m", {60, t - 60}), 1, "every 1m until " + pulse_time_text(t - 60) + ", 1 left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(firings_left(c.entry), c.left);
        EXPECT_EQ(series_text(c.entry), c.text);
    }
}

// --------------------------------------------------------------- cancelling

TEST_F(PulseTest, CancelRemovesTheNumberedPulseAndKeepsEverythingElse) {
    // An hour ahead keeps all the pulses from being due, so the refusal of due pulses does not
    // come into play here.
    const std::int64_t later = wall_clock_secs() + 3600;
    spit(pulse_file_path("kappa"),
         "[{\"epoch\": " + std::to_string(later + 20) + ", \"message\": \"third\", \"purpose\": \"third\"},\n"
         " 42, {\"epoch\": 123456789012345678901234567890, \"message\": \"far too big\"},\n"
         " {\"epoch\": " + std::to_string(later) + ", \"message\": \"first\"},\n"
         " {\"epoch\": " + std::to_string(later + 10) + ", \"message\": \"second\"}]");
    // The numbers a user cancels by refer to this list, which is sorted by epoch and starts at 1,
    // not to the order in the file. The file has third, first, second, so number 2 is its last
    // element.
    EXPECT_EQ(pending_pulses(load_pulse_file(pulse_file_path("kappa")).entries),
              (std::vector<PulseEntry>{{later, "first"}, {later + 10, "second"}, {later + 20, "third"}}));

    auto outcome = cancel_pulse(pulse_file_path("kappa"), 2, DuePulses::refuse);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, CancelOutcome::Kind::cancelled);
    EXPECT_EQ(outcome->entry, (PulseEntry{later + 10, "second"}));
    // Unlike a rewrite after firing, a cancel takes out one element and keeps the rest, including
    // foreign elements, the digits of the huge number and the "purpose" member.
    const std::string text = slurp(pulse_file_path("kappa"));
    EXPECT_NE(text.find("123456789012345678901234567890"), std::string::npos) << text;
    EXPECT_NE(text.find("\"purpose\": \"third\""), std::string::npos) << text;
    EXPECT_NE(text.find("  42,"), std::string::npos) << text;
    EXPECT_EQ(load_pulse_file(pulse_file_path("kappa")).entries,
              (std::vector<PulseEntry>{{later + 20, "third"}, {later, "first"}}));

    // A number past the end is an ordinary outcome, not an error, and it reports how many pulses
    // are pending.
    auto beyond = cancel_pulse(pulse_file_path("kappa"), 3, DuePulses::refuse);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->kind, CancelOutcome::Kind::no_such_pulse);
    EXPECT_EQ(beyond->pending, 2u);
}

// Epoch 1000 is long past, so the pulse may be about to fire. The caller chooses: refuse reports
// it as due and leaves the file alone, cancel removes it.
TEST_F(PulseTest, CancelOfADuePulseIsRefusedOnlyWhenAskedTo) {
    ASSERT_TRUE(schedule_pulse("lambda", 1000, "overdue"));
    auto refused = cancel_pulse(pulse_file_path("lambda"), 1, DuePulses::refuse);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, CancelOutcome::Kind::due);
    EXPECT_EQ(load_pulse_file(pulse_file_path("lambda")).entries.size(), 1u);
    auto cancelled = cancel_pulse(pulse_file_path("lambda"), 1, DuePulses::cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, CancelOutcome::Kind::cancelled);
    EXPECT_TRUE(load_pulse_file(pulse_file_path("lambda")).entries.empty());
}

// Not even a lock file may appear, so a cancel for an unknown id leaves no trace in the folder.
TEST_F(PulseTest, CancelOfAMissingFileCreatesNothing) {
    const auto path = pulse_file_path("mu");
    auto outcome = cancel_pulse(path, 1, DuePulses::cancel);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, CancelOutcome::Kind::no_such_pulse);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".lock"));
}

TEST_F(PulseTest, CancelLosesNoPulseScheduledAtTheSameTime) {
    const std::int64_t later = wall_clock_secs() + 3600;
    constexpr int kVictims = 20;
    // The victims are identical, so each cancel must remove exactly one of them; removing all
    // equal entries would make the later cancels hit keepers or nothing.
    for (int i = 0; i < kVictims; ++i) ASSERT_TRUE(schedule_pulse("nu", later, "victim"));
    std::thread scheduler([&] {
        // Keepers lie at least 100 seconds after the victims, so number 1 is a victim however many
        // keepers have been added by then.
        for (int i = 0; i < kVictims; ++i) EXPECT_TRUE(schedule_pulse("nu", later + 100 + i, "keeper"));
    });
    for (int i = 0; i < kVictims; ++i) {
        auto outcome = cancel_pulse(pulse_file_path("nu"), 1, DuePulses::refuse);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, CancelOutcome::Kind::cancelled);
        EXPECT_EQ(outcome->entry.message, "victim");
    }
    scheduler.join();
    auto left = load_pulse_file(pulse_file_path("nu")).entries;
    // All the keepers must be there. A cancel that wrote back content read before a concurrent
    // append would lose one and lower this count.
    EXPECT_EQ(left.size(), static_cast<std::size_t>(kVictims));
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const auto& e) { return e.message == "keeper"; }));
}

}  // namespace
}  // namespace qiv

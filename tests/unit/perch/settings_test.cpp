/*
 * Checks how the pair budget is read from JSON text and from settings.json in a given folder,
 * along with the warning that comes with text it cannot use. Both readers return a settings value
 * in every case tested, so a caller has usable numbers even when the warning is set.
 */
#include "perch/settings.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qiv {
namespace {

// A member that is absent takes its own default silently: messages 0 alone gives 0 and 10. Zero is
// a valid count, whereas negative, fractional and quoted numbers are refused with a warning that
// names the member.
TEST(HomeSettings, ABudgetIsReadAndAnythingElseFallsBackToTheDefaultWithAWarning) {
    struct Case {
        const char* text;
        std::int64_t messages, minutes;
        const char* warning;  // what it contains; "" for none
    };
    const Case cases[] = {
        {R"({"pair_budget": {"messages": 5, "minutes": 2}})", 5, 2, ""},
        {R"({"pair_budget": {"messages": 0}})", 0, 10, ""},
        {R"({"pair_budget": {"minutes": 60}, "other": true})", 30, 60, ""},
        {R"({})", 30, 10, ""},
        {R"({"pair_budget": {"messages": 5,)", 30, 10, "f: not valid JSON; using the default pair budget (30 "
                                                        "messages in 10 min)"},
        {R"([1])", 30, 10, "not a JSON object"},
        {R"({"pair_budget": 5})", 30, 10, "\"pair_budget\" must be an object"},
        {R"({"pair_budget": {"messages": -1}})", 30, 10, "\"pair_budget\".\"messages\" must be a whole number"},
        {R"({"pair_budget": {"minutes": 1.5}})", 30, 10, "\"pair_budget\".\"minutes\" must be a whole number"},
        {R"({"pair_budget": {"messages": "30"}})", 30, 10, "must be a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto settings = parse_home_settings(c.text, "f");
        EXPECT_EQ(settings.pair_budget.messages, c.messages);
        EXPECT_EQ(settings.pair_budget.minutes, c.minutes);
        // An empty warning needs its own check, because find("") succeeds in any string and would
        // let an unexpected warning pass.
        if (std::string(c.warning).empty()) {
            EXPECT_EQ(settings.warning, "");
        } else {
            EXPECT_NE(settings.warning.find(c.warning), std::string::npos) << settings.warning;
        }
    }
}

using HomeSettingsFile = testing::TempHomeTest;

TEST_F(HomeSettingsFile, NoFileMeansTheDefaultWithoutAWord) {
    // Nothing has been written to this folder yet; a missing file is normal and, unlike a
    // malformed one, gives no warning.
    auto settings = read_home_settings(home() / "qivery");
    EXPECT_EQ(settings.pair_budget.messages, 30);
    EXPECT_EQ(settings.pair_budget.minutes, 10);
    EXPECT_EQ(settings.warning, "");
    testing::spit(home() / "qivery" / "settings.json", R"({"pair_budget": {"messages": 4, "minutes": 1}})");
    EXPECT_EQ(read_home_settings(home() / "qivery").pair_budget.messages, 4);
}

}  // namespace
}  // namespace qiv

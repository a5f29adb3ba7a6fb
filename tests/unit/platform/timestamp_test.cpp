#include "platform/timestamp.h"

#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(Timestamp, ZoneLabelsNamePacificOffsetsOnly) {
    struct Case {
        int offset;
        std::string_view want;
    };
    const Case cases[] = {{-28800, "PST"}, {-25200, "PDT"}, {0, "PT"},      {3600, "PT"},
                          {-28799, "PT"},  {-25201, "PT"},  {-18000, "PT"}, {28800, "PT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(zone_label(c.offset), c.want);
    }
}

TEST(Timestamp, LocalTimestampHasTheFixedShape) {
    std::string stamp = local_timestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))"))) << stamp;
}

}  // namespace
}  // namespace qiv

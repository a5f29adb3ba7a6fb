// info.json as any process may have written it: the typed reading either refuses
// or gives a record that writes and reads back unchanged, and merging project
// names into whatever history the file holds keeps its shape and records each name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "perch/info_record.h"
#include "perch/project_history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string names_text = input.ConsumeRandomLengthString(80);
    std::optional<std::string> branch;
    if (input.ConsumeBool()) branch = input.ConsumeRandomLengthString(24);
    std::string text = input.ConsumeRemainingBytesAsString();

    if (auto record = qiv::parse_info_json(text)) {
        auto written = qiv::info_json_to_text(*record);
        if (written) {
            auto again = qiv::parse_info_json(*written);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(*again == *record);
        }
    }

    auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded()) return 0;
    nlohmann::ordered_json history = document.is_object() && document.contains("project_history")
                                         ? document["project_history"]
                                         : document;
    auto names = qiv::fuzz::split_at(names_text, '\n');
    const std::string now = "2026-01-02T03:04:05Z";
    auto merged = qiv::merge_project_history(history, names, branch, now);
    FUZZ_CHECK(merged.is_array());
    for (const auto& name : names) {
        std::size_t found = 0;
        for (const auto& element : merged) {
            if (element.is_object() && element.contains("name") && element["name"] == name) {
                ++found;
                if (found == 1) {
                    FUZZ_CHECK(element.contains("last_seen") && element["last_seen"] == now);
                    if (branch) FUZZ_CHECK(element.contains("branch") && element["branch"] == *branch);
                }
            }
        }
        FUZZ_CHECK(found >= 1);
    }
    // Merging the same names again changes nothing but what it already set.
    FUZZ_CHECK(qiv::merge_project_history(merged, names, branch, now) == merged);
    return 0;
}

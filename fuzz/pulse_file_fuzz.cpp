// Pulse files as anyone may have left them: loading never fails, scheduling keeps
// every element already there (unknown members and huge integers included) and
// adds exactly one pulse, and a rewrite of what was loaded loads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"

namespace {

constexpr std::string_view kId = "fuzz-perch";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("YRN_HOME", qiv::fuzz::scratch_home().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::int64_t epoch = input.ConsumeIntegral<std::int64_t>();
    std::string message = input.ConsumeRandomLengthString(64);
    std::string file = input.ConsumeRemainingBytesAsString();
    const auto path = qiv::pulse_file_path(kId);
    // The input lands as it is; the fsyncs of a whole-file replace would only slow the search.
    FUZZ_CHECK(qiv::platform::write_private_file(path, file).has_value());

    auto before = qiv::load_pulse_file(path).entries;
    auto scheduled = qiv::schedule_pulse(kId, epoch, message);
    FUZZ_CHECK(scheduled.has_value() == qiv::is_valid_utf8(message));
    auto after = qiv::load_pulse_file(path).entries;
    if (scheduled) {
        // Valid pulses before the new one stay, in order, and the new one is last.
        auto old_document = nlohmann::json::parse(file, nullptr, false);
        if (!old_document.is_discarded() && old_document.is_array()) {
            FUZZ_CHECK(after.size() == before.size() + 1);
            FUZZ_CHECK(std::equal(before.begin(), before.end(), after.begin()));
            auto new_document = nlohmann::json::parse(*qiv::read_file(path), nullptr, false);
            FUZZ_CHECK(new_document.is_array() && new_document.size() == old_document.size() + 1);
        } else {
            FUZZ_CHECK(after.size() == 1);
        }
        FUZZ_CHECK(after.back() == (qiv::PulseEntry{epoch, message}));
    } else {
        FUZZ_CHECK(*qiv::read_file(path) == file);  // a refused pulse leaves the file alone
    }

    // Rewriting what was loaded loads back the same (messages made valid UTF-8).
    qiv::rewrite_pulse_file(path, after);
    auto rewritten = qiv::load_pulse_file(path).entries;
    FUZZ_CHECK(rewritten.size() == after.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        FUZZ_CHECK(rewritten[i].epoch == after[i].epoch);
        FUZZ_CHECK(rewritten[i].message == qiv::utf8_lossy(after[i].message));
    }
    return 0;
}

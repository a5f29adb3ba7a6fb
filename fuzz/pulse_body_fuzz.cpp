// Pulse bodies: any text parses or is refused without harm, and the body a firing
// pulse writes parses back into its target time, fired time and message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "listener/event_parse.h"
#include "pulses/pulses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string target = input.ConsumeRandomLengthString(48);
    std::string fired = input.ConsumeRandomLengthString(48);
    std::int64_t epoch = input.ConsumeIntegral<std::int64_t>();
    std::string message = input.ConsumeRemainingBytesAsString();

    if (auto parsed = qiv::parse_timed_pulse(target + fired + message)) {
        FUZZ_CHECK(parsed->target_time.find(';') == std::string::npos);
        FUZZ_CHECK(parsed->target_time.find(')') == std::string::npos);
        FUZZ_CHECK(parsed->fired_time.find(')') == std::string::npos);
    }

    // The times a listener writes never hold the separators, so they come back.
    std::string time = qiv::pulse_time_text(epoch);
    FUZZ_CHECK(time.find_first_of(";)") == std::string::npos);
    auto back = qiv::parse_timed_pulse(qiv::pulse_message_body(time, time, message));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->target_time == time && back->fired_time == time && back->message == message);

    if (target.find_first_of(";)") == std::string::npos && fired.find(')') == std::string::npos &&
        (fired.empty() || (fired[0] != ' ' && (fired[0] < 0x09 || fired[0] > 0x0D) &&
                           static_cast<unsigned char>(fired[0]) < 0x80))) {
        auto general = qiv::parse_timed_pulse(qiv::pulse_message_body(target, fired, message));
        FUZZ_CHECK(general.has_value());
        FUZZ_CHECK(general->target_time == target && general->fired_time == fired && general->message == message);
    }
    return 0;
}

// Reply-to splitting: any text splits into a sender without a line feed and a body
// without trailing line feeds, and what the wire text joins, the split takes apart.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "listener/event_parse.h"
#include "perch/naming.h"
#include "reference_frames.h"

namespace {

std::string_view without_trailing_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string sender = input.ConsumeRandomLengthString(64);
    std::string body = input.ConsumeRemainingBytesAsString();

    // Arbitrary text, as a spool row or a frame may hold it.
    std::string raw = sender + body;
    auto split = qiv::split_reply_to(raw);
    FUZZ_CHECK(split.sender.find('\n') == std::string::npos);
    FUZZ_CHECK(without_trailing_line_feeds(split.body) == split.body);
    if (!split.sender.empty()) {
        std::string rejoined = "__REPLY_TO__:" + split.sender + "\n" + split.body;
        FUZZ_CHECK(raw.starts_with(rejoined));
        FUZZ_CHECK(raw.find_first_not_of('\n', rejoined.size()) == std::string::npos);
    }

    // Every sender the entry points accept comes back whole, with its body.
    if (!sender.empty() && qiv::validate_perch_id(sender)) {
        auto back = qiv::split_reply_to(qiv::wire_text(sender, body));
        FUZZ_CHECK(back.sender == sender);
        FUZZ_CHECK(back.body == without_trailing_line_feeds(body));
    }
    return 0;
}

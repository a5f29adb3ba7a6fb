// Event lines: the escaping round-trips, a rendered line is one line, and the
// parts of a long line each keep within the limit, end on character boundaries,
// carry well-formed part markup and together give the content back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "listener/event_escape.h"
#include "listener/event_parse.h"
#include "perch/naming.h"
#include "reference_events.h"

namespace {

// The reader's side of escape_text / escape_attr.
std::string unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"<br>", '\n'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i).starts_with(entity)) {
                out += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// "<EVENT-PART seq="i/n" id="8 hex digits"[ attributes]>" and the piece after it.
struct Part {
    std::size_t index = 0;
    std::size_t count = 0;
    std::string id;
    std::string attributes;
    std::string piece;
};

std::optional<Part> parse_part(std::string_view line) {
    constexpr std::string_view kOpen = "<EVENT-PART seq=\"";
    constexpr std::string_view kClose = "</EVENT-PART>";
    if (!line.starts_with(kOpen) || !line.ends_with(kClose)) return std::nullopt;
    line.remove_prefix(kOpen.size());
    line.remove_suffix(kClose.size());
    Part part;
    auto slash = line.find('/');
    auto quote = line.find('"');
    if (slash == std::string_view::npos || quote == std::string_view::npos || slash > quote) return std::nullopt;
    part.index = std::stoul(std::string(line.substr(0, slash)));
    part.count = std::stoul(std::string(line.substr(slash + 1, quote - slash - 1)));
    line.remove_prefix(quote);
    if (!line.starts_with("\" id=\"") || line.size() < 15 || line[14] != '"') return std::nullopt;
    part.id = std::string(line.substr(6, 8));
    line.remove_prefix(15);
    auto close = line.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    if (close > 0) {
        if (line[0] != ' ') return std::nullopt;
        part.attributes = std::string(line.substr(1, close - 1));
    }
    part.piece = std::string(line.substr(close + 1));
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 1200);
    bool own = input.ConsumeBool();
    std::string sender = input.ConsumeRandomLengthString(64);
    std::string body = input.ConsumeRemainingBytesAsString();
    const std::string own_id = own ? sender : "self-id";

    FUZZ_CHECK(unescape(qiv::escape_text(sender + body)) == sender + body);
    FUZZ_CHECK(unescape(qiv::escape_attr(sender + body)) == sender + body);
    FUZZ_CHECK(qiv::escape_text(body).find('\n') == std::string::npos);
    FUZZ_CHECK(qiv::escape_attr(sender).find_first_of("<>\"") == std::string::npos);

    auto line = qiv::render_event(own_id, sender, body);
    if (!line) return 0;
    // A pre-rendered event line passes through as it came, and the times of a
    // pulse body from the perch's own id are printed as they are; anything else
    // rendered from an accepted sender is one line.
    if (!own && !qiv::is_event_line(body) && qiv::validate_perch_id(sender)) {
        FUZZ_CHECK(line->find('\n') == std::string::npos);
    }

    auto parts = qiv::chunk_event(*line, limit);
    FUZZ_CHECK(!parts.empty());
    if (parts.size() == 1 && parts[0] == *line) return 0;
    FUZZ_CHECK(line->size() > limit);
    auto event = qiv::parse_event_line(*line);
    FUZZ_CHECK(event.has_value());

    std::string joined;
    std::string id;
    const bool valid = qiv::is_valid_utf8(event->content);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parse_part(parts[i]);
        FUZZ_CHECK(part.has_value());
        FUZZ_CHECK(part->index == i + 1 && part->count == parts.size());
        if (i == 0) id = part->id;
        FUZZ_CHECK(part->id == id && id.find_first_not_of("0123456789abcdef") == std::string::npos);
        FUZZ_CHECK(part->attributes == (i == 0 ? event->attributes : std::string()));
        FUZZ_CHECK(!part->piece.empty());
        joined += part->piece;
        FUZZ_CHECK(qiv::fuzz::ends_on_boundary(event->content, joined.size()));
        if (valid) {
            FUZZ_CHECK(parts[i].size() <= limit);
            FUZZ_CHECK(qiv::is_valid_utf8(part->piece));
        }
    }
    FUZZ_CHECK(joined == event->content);
    return 0;
}

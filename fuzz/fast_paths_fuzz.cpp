// The fast paths against plain references written from the rules themselves: the
// block-wise UTF-8 check (each way this processor can run it) against a
// byte-by-byte one, the run-copying escapes against the ordered replacement
// passes, and the lines a message prints (cuts found on the unescaped content,
// pieces copied from the content escaped a stretch at a time) against rendering
// the whole line and cutting it up part by part, whether they go out at once or
// in small writes. Inputs are raw bytes (mostly not UTF-8) or UTF-8 built from
// the input's code points, long enough to cross the 16-byte blocks and the
// 400-byte part limit, with one byte spoilt now and then.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "listener/event_escape.h"
#include "listener/event_writer.h"
#include "reference_events.h"

namespace {

// Well-formed UTF-8 as the Unicode standard tabulates it.
bool reference_valid(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = byte(i);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (lead <= 0x7F) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3, high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4, high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char b = byte(i + k);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (std::string_view(text).substr(i).starts_with(from)) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The escapes as whole replacement passes in their order, ampersands first.
std::string reference_escape(std::string text, bool line_feeds) {
    text = replace_all(text, "&", "&amp;");
    text = replace_all(text, "<", "&lt;");
    text = replace_all(text, ">", "&gt;");
    text = replace_all(text, "\"", "&quot;");
    if (line_feeds) text = replace_all(text, "\n", "<br>");
    return text;
}

bool starts_character(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// The lines of one rendered line: whole, or cut into numbered parts of at most
// 400 bytes that end on character boundaries. Each followed by a line feed.
std::string reference_lines(const std::string& line, bool psyche) {
    constexpr std::size_t kLimit = 400;
    const std::string whole = line + "\n";
    if (psyche || line.size() <= kLimit) return whole;
    auto parts = qiv::parse_event_line(line);
    if (!parts) return whole;
    const std::size_t attributes = parts->attributes.size();
    const std::size_t first = kLimit > attributes + 56 ? kLimit - attributes - 56 : 0;
    const std::size_t later = kLimit - 55;
    if (first < 32 || later < 32) return whole;
    const std::string& content = parts->content;
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start < content.size();) {
        std::size_t budget = pieces.empty() ? first : later;
        std::size_t end = std::min(start + budget, content.size());
        if (end < content.size()) {
            while (end > start && !starts_character(content, end)) --end;
            if (end == start) {
                end = std::min(start + budget, content.size());
                while (end < content.size() && !starts_character(content, end)) ++end;
            }
        }
        pieces.push_back(content.substr(start, end - start));
        start = end;
    }
    if (pieces.empty()) return whole;
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) +
               "\" id=\"00000000\"";
        if (i == 0 && !parts->attributes.empty()) out += " " + parts->attributes;
        out += ">" + pieces[i] + "</EVENT-PART>\n";
    }
    return out;
}

// Part ids come from the clock: both sides get the same stand-in.
std::string without_part_ids(std::string text) {
    constexpr std::string_view kId = "\" id=\"";
    for (std::size_t at = text.find(kId); at != std::string::npos; at = text.find(kId, at + 1)) {
        if (at + kId.size() + 9 <= text.size() && text[at + kId.size() + 8] == '"') {
            text.replace(at + kId.size(), 8, "00000000");
        }
    }
    return text;
}

// UTF-8 from the input: mostly ASCII with the five escaped characters well
// represented, then two-, three- and four-byte characters.
std::string utf8_from(FuzzedDataProvider& input, std::size_t characters) {
    static constexpr char kAscii[] = "&<>\"\nab c.'\t\r";
    std::string text;
    for (std::size_t i = 0; i < characters && input.remaining_bytes() > 0; ++i) {
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: case 1: case 2: text += kAscii[input.ConsumeIntegralInRange<std::size_t>(0, sizeof kAscii - 2)]; break;
        case 3: text += static_cast<char>(input.ConsumeIntegralInRange<int>(0, 0x7F)); break;
        case 4: qiv::append_utf8(text, input.ConsumeIntegralInRange<char32_t>(0x80, 0x7FF)); break;
        case 5: {
            char32_t cp = input.ConsumeIntegralInRange<char32_t>(0x800, 0xFFFF);
            qiv::append_utf8(text, cp >= 0xD800 && cp <= 0xDFFF ? cp - 0x800 : cp);
            break;
        }
        default: qiv::append_utf8(text, input.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF)); break;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool psyche = input.ConsumeBool();
    const int shape = input.ConsumeIntegralInRange<int>(0, 3);
    std::string sender = input.ConsumeRandomLengthString(24);
    std::string body;
    switch (shape) {
    case 0: body = input.ConsumeRandomLengthString(size); break;
    case 1:
    case 2: {
        // Repeated, so that a short input still gives a body past the part limit.
        std::string unit = utf8_from(input, input.ConsumeIntegralInRange<std::size_t>(1, 300));
        std::size_t copies = input.ConsumeIntegralInRange<std::size_t>(1, 40);
        for (std::size_t i = 0; i < copies; ++i) body += unit;
        if (shape == 2 && !body.empty()) {
            body[input.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] =
                static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
        }
        break;
    }
    default:
        // An event line already rendered elsewhere, printed (and cut) as it came.
        body = "<EVENT type=\"x\"" + input.ConsumeRandomLengthString(40) + ">" +
               utf8_from(input, input.ConsumeIntegralInRange<std::size_t>(0, 900)) + "</EVENT>";
        break;
    }
    const bool own = input.ConsumeBool();
    const std::string own_id = own ? sender : "self";
    const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 4096);

    FUZZ_CHECK(qiv::is_valid_utf8(body) == reference_valid(body));
    FUZZ_CHECK(qiv::is_valid_utf8(sender) == reference_valid(sender));
    static const auto checks = qiv::utf8_checks();  // each way the check can run here
    for (const auto& check : checks) FUZZ_CHECK(check.valid(body) == reference_valid(body));
    FUZZ_CHECK(qiv::escape_text(body) == reference_escape(body, true));
    FUZZ_CHECK(qiv::escape_attr(body) == reference_escape(body, false));

    std::string fast;
    qiv::append_event_lines(fast, own_id, sender, body, psyche);
    auto line = qiv::render_event(own_id, sender, body);
    const std::string plain = line ? reference_lines(*line, psyche) : std::string();
    FUZZ_CHECK(without_part_ids(fast) == without_part_ids(plain));

    // Streamed in small writes: whole lines each, the same bytes in all.
    std::string streamed;
    const qiv::EventMessage message{sender, body};
    const std::size_t written = qiv::write_events(
        own_id, std::span(&message, 1), psyche,
        [&](std::string_view lines) {
            FUZZ_CHECK(!lines.empty() && lines.back() == '\n');
            streamed += lines;
            return lines.size();
        },
        chunk);
    FUZZ_CHECK(written == 1);
    FUZZ_CHECK(without_part_ids(streamed) == without_part_ids(plain));
    return 0;
}

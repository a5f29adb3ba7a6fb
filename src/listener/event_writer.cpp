#include "listener/event_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "listener/event_cuts.h"
#include "listener/event_escape.h"
#include "listener/event_parse.h"
#include "listener/event_parts.h"
#include "platform/console.h"

namespace qiv {
namespace {

/// Where the lines of a batch are laid out before they go out: whole lines only,
/// handed to the sink each time they reach `flush_at` bytes, so that a long
/// message streams through a buffer of about that size.
class LineBuffer {
public:
    // More than a part line asks room for (one of valid UTF-8 is at most the limit).
    static constexpr std::size_t kLineRoom = 2 * kEventPartLimit;

    LineBuffer(const LineWriter& sink, std::size_t flush_at) : sink_(sink), flush_at_(flush_at) {}

    /// At least `bytes` bytes to write at; commit() says where the lines now end.
    char* room(std::size_t bytes) {
        if (capacity_ - used_ < bytes) grow(bytes);
        return data_.get() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - data_.get()); }

    /// Room for about `bytes` more, up to a write's worth and the line that ends
    /// it, at once: a long message then does not grow the buffer step by step.
    void expect(std::size_t bytes) {
        const std::size_t wanted = std::min(bytes, flush_at_ + kLineRoom);
        if (capacity_ - used_ < wanted) grow(wanted);
    }

    /// After each whole line: hands the lines on once there are enough. False once
    /// the sink took fewer bytes than it was given; nothing more goes to it then.
    bool line_done() { return used_ < flush_at_ || flush(); }

    bool flush() {
        if (failed_) return false;
        if (used_ == 0) return true;
        const std::size_t taken = sink_(std::string_view(data_.get(), used_));
        handed_ += taken;
        failed_ = taken < used_;
        used_ = 0;
        return !failed_;
    }

    /// Bytes of lines laid out so far, handed on or not.
    std::size_t produced() const { return handed_ + used_; }
    /// Bytes the sink took.
    std::size_t handed() const { return handed_; }

private:
    void grow(std::size_t bytes) {
        const std::size_t capacity = std::max({capacity_ * 2, used_ + bytes, std::size_t{4096}});
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (used_ > 0) std::memcpy(data.get(), data_.get(), used_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    const LineWriter& sink_;
    const std::size_t flush_at_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t handed_ = 0;
    bool failed_ = false;
};

/// Puts one whole line and its line feed.
bool put_whole_line(LineBuffer& lines, std::string_view line) {
    char* out = lines.room(line.size() + 1);
    std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\n';
    lines.commit(out + line.size() + 1);
    return lines.line_done();
}

/// Puts `line` as it stands (an event line rendered elsewhere), or its part lines
/// when it is split.
bool put_line(LineBuffer& lines, std::string_view line, bool psyche) {
    if (psyche || line.size() <= kEventPartLimit) return put_whole_line(lines, line);
    auto parts = parse_event_line_view(line);
    if (!parts) return put_whole_line(lines, line);
    auto budgets = piece_budgets(parts->attributes, kEventPartLimit);
    if (!budgets) return put_whole_line(lines, line);
    auto ranges = split_ranges(parts->content, budgets->first, budgets->continuation);
    if (ranges.empty()) return put_whole_line(lines, line);
    PartHeads heads(ranges.size(), parts->attributes);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        char* out = lines.room(heads.size(i) + ranges[i].size() + kPartLineEnd.size());
        out = heads.write(out, i);
        std::memcpy(out, parts->content.data() + ranges[i].start, ranges[i].size());
        out += ranges[i].size();
        std::memcpy(out, kPartLineEnd.data(), kPartLineEnd.size());
        lines.commit(out + kPartLineEnd.size());
        if (!lines.line_done()) return false;
    }
    return true;
}

/// Puts the line `head` + escape_text(`content`) + "</EVENT>", or its part lines,
/// without building the line first. `head` is "<EVENT " + attributes + ">", whose
/// attribute values are escaped (so its first '>' is its last byte).
bool put_rendered(LineBuffer& lines, std::string_view head, std::string_view content, bool psyche) {
    const std::string_view attributes = head.substr(7, head.size() - 8);
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    std::optional<std::size_t> escaped;  // escape_text(content).size(), once it is needed
    std::optional<PieceBudgets> budgets;
    if (!psyche && !content.empty()) {
        const std::size_t markup = head.size() + kEventClose.size();
        // Escaping never shortens: a content that is long unescaped makes a long
        // line, and only a short one needs measuring.
        if (markup + content.size() <= kEventPartLimit) escaped = escaped_size(content, Escape::text);
        if (markup + escaped.value_or(content.size()) > kEventPartLimit) {
            budgets = piece_budgets(attributes, kEventPartLimit);
        }
    }
    if (!budgets) {
        const std::size_t size = escaped ? *escaped : escaped_size(content, Escape::text);
        char* out = lines.room(head.size() + size + kEventClose.size() + 1 + kEscapeSlack);
        std::memcpy(out, head.data(), head.size());
        out = escape_run(out + head.size(), p, content.size(), content.size(), Escape::text);
        std::memcpy(out, kEventClose.data(), kEventClose.size());
        out[kEventClose.size()] = '\n';
        lines.commit(out + kEventClose.size() + 1);
        return lines.line_done();
    }
    const std::vector<std::size_t> cuts = cut_escaped(content, *budgets);
    const std::size_t parts = cuts.size() - 1;
    PartHeads heads(parts, attributes);
    EscapedStream escaped_content(content);
    lines.expect(cuts.back() + parts * (kPartOverhead + kPartLineEnd.size()) + attributes.size());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::string_view piece = escaped_content.bytes(cuts[i], cuts[i + 1]);
        char* out = lines.room(heads.size(i) + piece.size() + kPartLineEnd.size());
        out = heads.write(out, i);
        std::memcpy(out, piece.data(), piece.size());
        std::memcpy(out + piece.size(), kPartLineEnd.data(), kPartLineEnd.size());
        lines.commit(out + piece.size() + kPartLineEnd.size());
        if (!lines.line_done()) return false;
    }
    return true;
}

/// Puts what emit_event prints for one message. False once a write fell short.
bool put_event_lines(LineBuffer& lines, std::string_view own_id, std::string_view sender, std::string_view body,
                     bool psyche, bool urgent) {
    if (sender != own_id && is_working_perch_notice(body)) return true;
    if (is_event_line(body)) return put_line(lines, body, psyche);
    if (sender == own_id) {
        if (auto pulse = parse_timed_pulse_view(body)) {
            return put_rendered(lines,
                                "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target_time) +
                                    "\" current-time=\"" + escape_attr(pulse->fired_time) + "\">",
                                pulse->message, psyche);
        }
    }
    // Last, so that a host reading type and from by position as well as by name
    // reads an urgent line as it reads any other.
    return put_rendered(lines,
                        "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + (urgent ? "\" priority=\"urgent\">" : "\">"),
                        body, psyche);
}

}  // namespace

std::string render_file_drop(std::string_view kind, std::string_view path, std::string_view sender) {
    return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" + escape_attr(path) + "\" from=\"" +
           escape_attr(sender) + "\"></EVENT>";
}

void append_event_lines(std::string& out, std::string_view own_id, std::string_view sender, std::string_view body,
                        bool psyche, bool urgent) {
    const EventMessage message{sender, body, urgent};
    write_events(own_id, std::span(&message, 1), psyche, [&](std::string_view lines) {
        out.append(lines);
        return lines.size();
    });
}

std::size_t write_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche,
                         const LineWriter& sink, std::size_t chunk_bytes) {
    LineBuffer lines(sink, chunk_bytes);
    std::vector<std::size_t> ends;  // where each message's lines end, counted from the first
    ends.reserve(messages.size());
    for (const auto& message : messages) {
        if (!put_event_lines(lines, own_id, message.sender, message.body, psyche, message.urgent)) break;
        ends.push_back(lines.produced());
    }
    lines.flush();
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), lines.handed()) - ends.begin());
}

std::size_t emit_events(std::string_view own_id, std::span<const EventMessage> messages, bool psyche) {
    return write_events(own_id, messages, psyche, write_stdout_bytes);
}

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
    const EventMessage message{sender, body};
    return emit_events(own_id, std::span(&message, 1), psyche) == 1;
}

}  // namespace qiv

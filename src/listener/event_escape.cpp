#include "listener/event_escape.h"

#include <algorithm>
#include <cstring>

#include "listener/event_escape_sse2.h"

namespace qiv {
namespace {

// One pass gives the same result as the ordered replacement passes: no
// replacement produces a character that a later pass would rewrite. Text without
// those characters is copied in runs, so a long body escapes at memory speed.

constexpr auto kAttributeGrowth = escape_growth_table(Escape::attribute);
constexpr const auto& kTextGrowth = kTextEscapeGrowth;

constexpr std::string_view replacement(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "<br>";
    }
}

// Each byte's escaped form padded to 8 bytes, so that a byte is escaped by one
// 8-byte store and a step of its length, without a branch.
struct EntityTable {
    std::array<std::array<char, 8>, 256> bytes{};
    std::array<std::uint8_t, 256> length{};
};

constexpr EntityTable entity_table(Escape mode) {
    EntityTable table;
    for (int c = 0; c < 256; ++c) {
        std::string_view form = escape_growth_table(mode)[static_cast<std::size_t>(c)] == 0
                                    ? std::string_view()
                                    : replacement(static_cast<char>(c));
        if (form.empty()) {
            table.bytes[static_cast<std::size_t>(c)][0] = static_cast<char>(c);
            table.length[static_cast<std::size_t>(c)] = 1;
        } else {
            for (std::size_t k = 0; k < form.size(); ++k) table.bytes[static_cast<std::size_t>(c)][k] = form[k];
            table.length[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(form.size());
        }
    }
    return table;
}
constexpr EntityTable kAttributeEntities = entity_table(Escape::attribute);
constexpr EntityTable kTextEntities = entity_table(Escape::text);

}  // namespace

std::size_t escaped_size(std::string_view text, Escape mode) {
    const auto& table = mode == Escape::text ? kTextGrowth : kAttributeGrowth;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t size = n;
    std::size_t i = 0;
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(mode);
    // Byte-wise sums of at most 5 per block stay below 256 for 51 blocks.
    constexpr std::size_t kBlocksPerSum = 51;
    while (i + 16 <= n) {
        __m128i sums = _mm_setzero_si128();
        for (std::size_t k = 0; k < kBlocksPerSum && i + 16 <= n; ++k, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            sums = _mm_add_epi8(sums, blocks.growth(v, mode));
        }
        __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        size += static_cast<std::size_t>(_mm_cvtsi128_si32(total)) +
                static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
    }
#endif
    for (; i < n; ++i) size += table[p[i]];
    return size;
}

char* escape_run(char* out, const unsigned char* p, std::size_t n, std::size_t readable, Escape mode) {
    const EntityTable& table = mode == Escape::text ? kTextEntities : kAttributeEntities;
    std::size_t i = 0;
#ifdef QIV_EVENTS_SSE2
    const BlockGrowth blocks(mode);
    auto copy16 = [](char* to, const unsigned char* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    };
    // Windows of 64 bytes, each run between escaped bytes copied by 16-byte loads
    // from the text itself: a run may read up to 96 bytes past its window's start.
    constexpr std::size_t kWindow = 64;
    while (i < n && i + kWindow + 32 <= readable) {
        const std::size_t take = std::min(kWindow, n - i);
        const unsigned char* const window = p + i;
        std::uint64_t mask = 0;  // the bytes to escape
        for (std::size_t k = 0; k < kWindow; k += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + k));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(blocks.special(v)))) << k;
        }
        if (take < kWindow) mask &= (std::uint64_t{1} << take) - 1;
        std::size_t from = 0;  // the first byte of the window not yet written
        // One step writes the run up to the next byte to escape and that byte's
        // entity, or the rest of the window. No branch depends on where the
        // escaped bytes are but the one on runs longer than 32 bytes and the end
        // of the loop, so that text with escapes at random places mispredicts
        // about once a window.
        do {
            const std::size_t at = mask != 0 ? static_cast<std::size_t>(__builtin_ctzll(mask)) : take;
            copy16(out, window + from);
            copy16(out + 16, window + from + 16);
            for (std::size_t k = 32; k < at - from; k += 16) copy16(out + k, window + from + k);
            out += at - from;
            const std::size_t escaped = mask != 0;
            std::memcpy(out, table.bytes[window[at]].data(), 8);
            out += table.length[window[at]] * escaped;
            from = at + escaped;
            mask &= mask - 1;
        } while (from < take);
        i += take;
    }
    // Near the end of what may be read: each block is copied to a buffer with room
    // behind it first.
    alignas(16) unsigned char block[32] = {};
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(blocks.special(v)));
        _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
        std::size_t from = 0;
        while (mask != 0) {
            auto at = static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            copy16(out, block + from);
            out += at - from;
            std::memcpy(out, table.bytes[block[at]].data(), 8);
            out += table.length[block[at]];
            from = at + 1;
        }
        copy16(out, block + from);
        out += 16 - from;
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(out, table.bytes[p[i]].data(), 8);  // the padding is overwritten next
        out += table.length[p[i]];
    }
    return out;
}

namespace {

// Every resize_and_overwrite here returns the size it means rather than the one
// its callback is handed: libstdc++ 12 hands over the grown capacity.
std::string escape(std::string_view text, Escape mode) {
    std::string out;
    const std::size_t size = escaped_size(text, mode);
    out.resize_and_overwrite(size + kEscapeSlack, [&](char* data, std::size_t) {
        escape_run(data, reinterpret_cast<const unsigned char*>(text.data()), text.size(), text.size(), mode);
        return size;
    });
    return out;
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, Escape::attribute); }

std::string escape_text(std::string_view text) { return escape(text, Escape::text); }

}  // namespace qiv

// A long event line goes out as part lines, each within kEventPartLimit bytes:
// `<EVENT-PART seq="i/n" id="x"[ attributes]>piece</EVENT-PART>`, the attributes on
// the first part only, the pieces together the line's content. What is cut here
// is content as it stands; event_cuts.h cuts a message's text as it will be
// once escaped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

inline constexpr std::size_t kEventPartLimit = 400;

// Bytes every part line needs besides its piece: the part template's fixed text,
// the 8-digit part id and up to 8 digits of part number and count.
inline constexpr std::size_t kPartOverhead = 55;

inline constexpr std::string_view kPartLineEnd = "</EVENT-PART>\n";

/// The two piece budgets of a line with these attributes.
struct PieceBudgets {
    std::size_t first;
    std::size_t continuation;
};

/// The budgets of a line with `attributes` cut within `limit`, or nothing when the
/// line is printed whole however long it is.
std::optional<PieceBudgets> piece_budgets(std::string_view attributes, std::size_t limit);

struct ByteRange {
    std::size_t start;
    std::size_t end;
    std::size_t size() const { return end - start; }
};

/// Consecutive ranges covering `content`, each within its budget where a character
/// boundary allows, never cutting a multi-byte character.
std::vector<ByteRange> split_ranges(std::string_view content, std::size_t first_budget,
                                    std::size_t continuation_budget);

/// Eight lowercase hex digits from the clock, shared by the parts of one line.
std::string make_part_id();

/// The markup before each piece: `<EVENT-PART seq="i/n" id="x"[ attributes]>`.
class PartHeads {
public:
    /// Heads for `count` parts under a fresh part id; `attributes` must outlive them.
    PartHeads(std::size_t count, std::string_view attributes);

    /// The size of the head of part `index` (from 0).
    std::size_t size(std::size_t index) const;

    /// Writes the head of part `index` (from 0) at `out`; returns the end.
    char* write(char* out, std::size_t index) const;

private:
    std::string count_;
    std::string id_;
    std::string_view attributes_;
};

}  // namespace qiv

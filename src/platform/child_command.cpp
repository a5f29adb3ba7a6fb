/*
 * Builds the UTF-16 text for launching a Windows child: one buffer for the command line, one for
 * the environment. Both end in zero units that count in the string's size. Environment names are
 * compared through fold_case for removal and for sorting alike, so the two agree on which names
 * are equal.
 */
#include "platform/child_command.h"

#include <algorithm>
#include <string_view>
#include <functional>

#include "base/quote_argument.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace qiv::platform {
namespace {

// Windows paths are UTF-16 already, in wchar_t units, and are copied one by one; elsewhere the
// native bytes are taken as UTF-8.
std::u16string path_utf16(const std::filesystem::path& path) {
#ifdef _WIN32
    return std::u16string(path.native().begin(), path.native().end());
#else
    return utf8_to_utf16(path.native());
#endif
}

// Folds ASCII letters alone, and upwards: '_' (95) then sorts after 'Z' (90), where folding to
// lower case would put it before 'a' (97).
char16_t fold_case(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit; }

// An entry's name: up to its first '=' after the first unit (the system's own
// "=C:" entries begin with one).
std::u16string_view entry_name(std::u16string_view entry) { return entry.substr(0, entry.find(u'=', 1)); }

bool less_by_name(const std::u16string& a, const std::u16string& b) {
    return std::ranges::lexicographical_compare(entry_name(a), entry_name(b), std::less<>{}, fold_case, fold_case);
}

bool same_name(std::u16string_view a, std::u16string_view b) {
    return std::ranges::equal(a, b, std::equal_to<>{}, fold_case, fold_case);
}

}  // namespace

std::u16string windows_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    std::u16string line = u"\"" + path_utf16(exe) + u"\"";
    for (const auto& arg : args) {
        line.push_back(u' ');
        append_quoted_argument(line, std::u16string_view(utf8_to_utf16(arg)));
    }
    line.push_back(u'\0');
    return line;
}

std::vector<std::u16string> environment_entries(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::u16string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(utf8_to_utf16(name) + u"=" + utf8_to_utf16(value));
    return entries;
}

std::u16string windows_environment_block(std::vector<std::u16string> entries,
                                         const std::optional<std::u16string>& handed) {
    const std::u16string handed_name = utf8_to_utf16(kHandedClaimVariable);
    // Empty entries must go too, since a lone 0 would end the block early. Without a `handed`
    // value the variable is absent from the block, even if `entries` held it.
    std::erase_if(entries, [&](const std::u16string& entry) {
        return entry.empty() || same_name(entry_name(entry), handed_name);
    });
    if (handed) entries.push_back(handed_name + u"=" + *handed);
    // Sorting after the append puts the handed entry in its place. "b=2", "A=1" becomes "A=1", 0,
    // "b=2", 0, 0; entries of equal names keep their given order.
    std::ranges::stable_sort(entries, less_by_name);
    std::u16string block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(u'\0');
    }
    // A block is ended by an empty entry (an empty block by two zeros).
    if (block.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

}  // namespace qiv::platform

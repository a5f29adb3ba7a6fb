#include "common/win_spawn.h"

#include "common/qivery.h"
#include "platform/platform.h"

namespace qiv {
namespace {

constexpr char32_t kReplacement = U'\uFFFD';

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Windows argument convention: backslashes are literal unless they precede a
// double quote (or the closing quote we add), where each one must be doubled and
// the quote itself escaped.
void append_quoted_argument(std::string& out, std::string_view arg) {
    out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
}

std::optional<std::filesystem::path> profile_dir() {
    auto profile = platform::env_get("USERPROFILE");
    if (!profile) {
        profile = platform::env_get("HOME");
    }
    if (!profile) {
        return std::nullopt;
    }
    // An empty or relative profile would resolve against the current directory,
    // which is the project the agent works in: a repository could then name the
    // executable this listener hands its perch to. Only an absolute profile counts.
    auto dir = path_from_utf8(*profile);
    if (!dir.is_absolute()) {
        return std::nullopt;
    }
    return dir;
}

}  // namespace

std::string_view installed_exe_name() { return platform::is_windows() ? "qiv.exe" : "qiv"; }

std::optional<std::string> read_install_path(const nlohmann::json& document) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    auto plugins = document.find("plugins");
    if (plugins == document.end() || !plugins->is_object()) {
        return std::nullopt;
    }
    auto entries = plugins->find("yrn@brimox");
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) {
        return std::nullopt;
    }
    const auto& first = entries->front();
    if (!first.is_object()) {
        return std::nullopt;
    }
    auto install_path = first.find("installPath");
    if (install_path == first.end() || !install_path->is_string()) {
        return std::nullopt;
    }
    return install_path->get<std::string>();
}

std::optional<std::filesystem::path> find_installed_exe() {
    auto profile = profile_dir();
    if (!profile) {
        return std::nullopt;
    }
    auto text = read_file(*profile / ".claude" / "plugins" / "installed_plugins.json");
    if (!text) {
        return std::nullopt;
    }
    auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    auto install_dir = read_install_path(document);
    if (!install_dir) {
        return std::nullopt;
    }
    auto exe = path_from_utf8(*install_dir) / path_from_utf8(installed_exe_name());
    if (!path_exists(exe)) {
        return std::nullopt;
    }
    return exe;
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) {
        return true;
    }
    auto canonical_a = platform::canonical_path(a);
    auto canonical_b = platform::canonical_path(b);
    return canonical_a && canonical_b && *canonical_a == *canonical_b;
}

std::optional<std::filesystem::path> handoff_available() {
    auto installed = find_installed_exe();
    if (!installed) {
        return std::nullopt;
    }
    auto running = platform::current_exe_path();
    if (!running || same_executable(*installed, *running)) {
        return std::nullopt;
    }
    return installed;
}

std::u16string build_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // Windows file names cannot hold a double quote, so the executable only needs
    // the surrounding quotes.
    std::string line = "\"" + path_text(exe) + "\"";
    for (const auto& arg : args) {
        line.push_back(' ');
        append_quoted_argument(line, arg);
    }
    auto wide = utf8_to_utf16(line);
    wide.push_back(u'\0');
    return wide;
}

std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    if (env.empty()) {
        return std::nullopt;
    }
    std::u16string block;
    for (const auto& [name, value] : env) {
        block += utf8_to_utf16(name);
        block.push_back(u'=');
        block += utf8_to_utf16(value);
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

std::expected<int, std::string> run_child_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env) {
    platform::ChildLaunch launch{
        .exe = exe,
        .args = args,
        .env = env,
        .command_line = build_command_line(exe, args),
        .environment_block = build_environment_block(env),
    };
    return platform::run_child_and_wait(launch);
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte; the narrowed
        // ranges reject overlong forms, UTF-16 surrogates and values past U+10FFFF.
        int trailing = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailing = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trailing = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trailing = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            append_utf16(out, kReplacement);
            ++i;
            continue;
        }
        ++i;
        bool complete = true;
        for (int k = 0; k < trailing; ++k) {
            if (i >= n) {
                complete = false;
                break;
            }
            auto byte = static_cast<unsigned char>(text[i]);
            if (byte < low || byte > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (byte & 0x3F);
            low = 0x80;
            high = 0xBF;
            ++i;
        }
        // An incomplete sequence becomes one replacement; the byte that broke it
        // starts the next character.
        append_utf16(out, complete ? cp : kReplacement);
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace qiv

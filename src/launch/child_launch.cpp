#include "launch/child_launch.h"

#include "base/quote_argument.h"
#include "base/utf8.h"
#include "perch/home.h"
#include "platform/platform.h"

namespace qiv {

std::u16string build_command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // Windows file names cannot hold a double quote, so the executable only needs
    // the surrounding quotes.
    std::string line = "\"" + path_text(exe) + "\"";
    for (const auto& arg : args) {
        line.push_back(' ');
        append_quoted_argument(line, std::string_view(arg));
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
                                                   const std::vector<std::pair<std::string, std::string>>& env,
                                                   const platform::FileLock* claim) {
    platform::ChildLaunch launch{
        .exe = exe,
        .args = args,
        .env = env,
        .command_line = build_command_line(exe, args),
        .environment_block = build_environment_block(env),
        .claim = claim,
    };
    return platform::run_child_and_wait(launch);
}

}  // namespace qiv

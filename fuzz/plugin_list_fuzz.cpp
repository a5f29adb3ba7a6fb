// The host's plugin list, as any program may have written it: reading the install
// path never fails loudly, and the path it finds is the one the list names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "launch/plugin_lookup.h"
#include "perch/home.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto home = qiv::fuzz::scratch_home();
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    std::filesystem::create_directories(home / ".claude" / "plugins");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto document = nlohmann::json::parse(text, nullptr, false);
    auto found = document.is_discarded() ? std::nullopt : qiv::read_install_path(document);
    if (found) {
        const auto& named = document["plugins"]["yrn@brimox"][0]["installPath"];
        FUZZ_CHECK(named.is_string() && named.get<std::string>() == *found);
    }

    auto list = qiv::fuzz::scratch_home() / ".claude" / "plugins" / "installed_plugins.json";
    FUZZ_CHECK(qiv::write_file(list, text).has_value());
    auto exe = qiv::find_installed_exe();
    FUZZ_CHECK(!exe || found);
    return 0;
}

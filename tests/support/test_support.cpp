#include "test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace qiv::testing {

fs::path make_temp_dir(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
    auto dir = platform::temp_dir() / ("qiv-test-" + std::string(tag) + "-" + std::to_string(platform::current_pid()) +
                                       "-" + std::to_string(nanos) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    return dir;
}

void remove_tree(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(platform::env_get(name_)) {
    if (value) {
        (void)platform::env_set(name_, *value);
    } else {
        (void)platform::env_unset(name_);
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        (void)platform::env_set(name_, *saved_);
    } else {
        (void)platform::env_unset(name_);
    }
}

void TempHomeTest::SetUp() {
    root_ = make_temp_dir("home");
    home_env_.emplace("YRN_HOME", (root_ / "yrn").string());
}

void TempHomeTest::TearDown() {
    home_env_.reset();
    remove_tree(root_);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace qiv::testing

#include "test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace qiv::testing {

namespace {

// Every directory make_temp_dir gave out. A test that ends early (a failed
// ASSERT, an exception) skips its own clean-up; what is still there when the run
// ends is removed then.
std::mutex made_mutex;
std::vector<fs::path> made_dirs;

class RemoveLeftovers : public ::testing::Environment {
public:
    void TearDown() override {
        std::vector<fs::path> dirs;
        {
            std::lock_guard lock(made_mutex);
            dirs.swap(made_dirs);
        }
        for (const auto& dir : dirs) {
            std::error_code ignored;
            if (fs::exists(dir, ignored)) remove_tree(dir);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const remove_leftovers =
    ::testing::AddGlobalTestEnvironment(new RemoveLeftovers);

}  // namespace

fs::path make_temp_dir(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
    auto dir = platform::temp_dir() / ("qiv-test-" + std::string(tag) + "-" + std::to_string(platform::current_pid()) +
                                       "-" + std::to_string(nanos) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    std::lock_guard lock(made_mutex);
    made_dirs.push_back(dir);
    return dir;
}

void remove_tree(const fs::path& dir) {
    // A child that was just killed, or a listener thread that is just ending, may
    // hold a file open for a moment; Windows will not remove an open file, and
    // under Wine a killed process can take seconds to let go when the machine is busy.
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        fs::remove_all(dir, error);
        if (!fs::exists(dir, error)) return;
        if (attempt == 100) {
            // The files that still refuse to go say which process kept one open.
            std::string left;
            for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error)) {
                std::error_code refused;
                if (!it->is_directory(refused) && !fs::remove(it->path(), refused)) {
                    left += "\n  " + it->path().lexically_relative(dir).string() + ": " + refused.message();
                }
            }
            ADD_FAILURE() << "the test left " << dir.string() << " behind:" << left;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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

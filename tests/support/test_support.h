// Shared fixtures for the unit and integration tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv::testing {

namespace fs = std::filesystem;

/// A fresh, empty directory under the system temp dir; removed by remove_tree().
fs::path make_temp_dir(std::string_view tag);
void remove_tree(const fs::path& dir);

/// Sets (value) or unsets (nullopt) one environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

/// A test with its own home: YRN_HOME points at root()/yrn for the test's length.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "yrn"; }

private:
    fs::path root_;
    std::optional<ScopedEnv> home_env_;
};

/// Whole file as text ("" when unreadable).
std::string slurp(const fs::path& path);
/// Writes text over the file, creating parent directories.
void spit(const fs::path& path, std::string_view text);

}  // namespace qiv::testing

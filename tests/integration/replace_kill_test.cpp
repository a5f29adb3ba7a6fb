// Writers killed at random moments while they replace a file: the file is always
// the old version or the new one, never empty or a part, and the temporaries that
// killed writers leave do not pile up. The writers are replace_writer (tests/
// helpers), which rewrites one file through qiv's own write until it is killed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "perch/home.h"
#include "platform/platform.h"
#include "pulses/pulses.h"
#include "qiv_fixture.h"

namespace qiv::testing {
namespace {

// Wine starts a process in a good part of a second.
const int kLives = platform::is_windows() ? 15 : 60;
constexpr int kLongestLifeMs = 30;

/// The file's bytes when it could be opened (Windows refuses a file being replaced
/// for a moment), else nothing.
std::optional<std::string> read_if_open(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

/// Empty when `text` is one whole version of `life` as replace_writer writes it,
/// else what is wrong.
std::string whole_version_fault(const std::string& text, const std::string& life) {
    std::istringstream in(text);
    std::string got_life;
    long n = -1;
    std::size_t length = 0;
    if (!(in >> got_life >> n >> length)) return "no header in " + std::to_string(text.size()) + " bytes";
    if (got_life != life) return "version of life " + got_life + ", not of " + life;
    if (text.size() != length) return std::to_string(text.size()) + " bytes of " + std::to_string(length);
    const std::string tail = "\nend " + life + " " + std::to_string(n) + "\n";
    if (!text.ends_with(tail)) return "no end line for version " + std::to_string(n);
    return {};
}

class ReplaceKillTest : public QivCliTest {
protected:
    ReplaceKillTest() : random_(std::random_device{}()) {}

    /// Starts a writer, waits for its first whole write, lets it go on for a random
    /// while (calling `meanwhile` over and over) and kills it. Its pid.
    int run_and_kill(const std::vector<std::string>& args, const std::function<void()>& meanwhile) {
        ChildProcess& child = start_program(beside_test_executable(QIV_REPLACE_WRITER_NAME), args);
        EXPECT_TRUE(child.wait_for_stdout("writing", kStartTimeout)) << child.stderr_text();
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(random_() % (kLongestLifeMs * 1000));
        do {
            meanwhile();
        } while (std::chrono::steady_clock::now() < until);
        child.force_end();
        EXPECT_TRUE(child.wait_exit(kEndTimeout).has_value());
        EXPECT_EQ(child.stderr_text(), "");
        return child.pid();
    }

    /// A writer that ends by itself after one write.
    void run_to_end(const std::vector<std::string>& args) {
        ChildProcess& child = start_program(beside_test_executable(QIV_REPLACE_WRITER_NAME), args);
        EXPECT_EQ(child.wait_exit(kEndTimeout), 0) << child.stderr_text();
    }

    /// Temporaries of `target` beside it, by the pid their name gives.
    static std::vector<long> temporaries_of(const fs::path& target) {
        const std::string prefix = "." + path_text(target.filename()) + ".";
        std::vector<long> pids;
        for (const auto& entry : fs::directory_iterator(target.parent_path())) {
            std::string name = path_text(entry.path().filename());
            if (name.starts_with(prefix) && name.ends_with(".tmp")) {
                pids.push_back(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
            }
        }
        return pids;
    }

    /// Only the writer killed last may have left a temporary: the ones before it
    /// were removed when it began.
    static void expect_at_most_the_last_killed_temporary(const fs::path& target, int last_pid) {
        auto pids = temporaries_of(target);
        EXPECT_LE(pids.size(), 1u);
        for (long pid : pids) EXPECT_EQ(pid, last_pid);
    }

    std::mt19937 random_;
};

TEST_F(ReplaceKillTest, AFileRewrittenWholeIsTheOldOrTheNewVersionWhereverItsWriterIsKilled) {
    fs::create_directories(home());
    const fs::path target = home() / "record.json";
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        const std::string name = std::to_string(life);
        std::string fault;
        const int pid = run_and_kill({"file", path_text(target), name, "0"}, [&] {
            // A reader in the meantime never sees a part either.
            if (auto text = read_if_open(target); text && fault.empty()) fault = whole_version_fault(*text, name);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(fault, "") << "read while it was written";
        EXPECT_EQ(whole_version_fault(slurp(target), name), "") << "after the kill";
        expect_at_most_the_last_killed_temporary(target, pid);
        if (::testing::Test::HasFailure()) return;
    }
    run_to_end({"file", path_text(target), "last", "1"});
    EXPECT_EQ(whole_version_fault(slurp(target), "last"), "");
    EXPECT_TRUE(temporaries_of(target).empty());
}

// The listener's own schedule path: every kill leaves the pulses scheduled before
// it and a whole run of the killed writer's, in order.
TEST_F(ReplaceKillTest, APulseFileKeepsEveryWholeScheduleWhereverItsWriterIsKilled) {
    const fs::path target = pulse_file("reef");
    std::vector<std::string> kept;
    for (int life = 0; life < kLives; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        const std::string name = std::to_string(life);
        const int pid = run_and_kill({"pulses", "reef", name, "0"}, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        auto document = nlohmann::json::parse(slurp(target), nullptr, false);
        ASSERT_TRUE(document.is_array()) << slurp(target).size() << " bytes are no JSON array";
        std::vector<std::string> messages;
        for (const auto& element : document) messages.push_back(element.value("message", ""));
        ASSERT_GT(messages.size(), kept.size());
        ASSERT_TRUE(std::equal(kept.begin(), kept.end(), messages.begin())) << "an earlier pulse went missing";
        for (std::size_t n = kept.size(); n < messages.size(); ++n) {
            ASSERT_EQ(messages[n], name + "-" + std::to_string(n - kept.size()));
        }
        kept = std::move(messages);
        expect_at_most_the_last_killed_temporary(target, pid);
        if (::testing::Test::HasFailure()) return;
    }
    run_to_end({"pulses", "reef", "last", "1"});
    EXPECT_EQ(load_pulse_file(target).entries.size(), kept.size() + 1);
    EXPECT_TRUE(temporaries_of(target).empty());
}

}  // namespace
}  // namespace qiv::testing

/*
 * Checks the agent registry, an SQLite table keyed by agent id that holds an address, a pid and a
 * start time. The fixture tests write through register_agent and read back through the lookups,
 * and open the .registry file directly where they need a value the lookups do not give or a row
 * the functions would not write. Lookups answer nullopt when there is no usable answer, while
 * writes report failure in their result. The last test covers the address text by itself, without
 * a registry.
 */
#include "store/registry.h"

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "store/sqlite.h"
#include "test_support.h"

namespace qiv {
namespace {

class RegistryTest : public testing::TempHomeTest {
protected:
    // Counts on a connection of its own. Any failure gives -1, so an unreadable registry is not
    // taken for one without the row.
    int row_count(const std::string& id) {
        auto db = sqlite::open_wal(ensure_qivery_dir() / ".registry");
        if (!db) return -1;
        auto stmt = sqlite::Statement::prepare(db->get(), "SELECT COUNT(*) FROM agents WHERE id = ?1");
        if (!stmt || !stmt->bind_text(1, id) || !stmt->step().value_or(false)) return -1;
        return static_cast<int>(stmt->column_int64(0));
    }

    // A failure or a missing row gives an empty string, which the caller's pattern does not match,
    // so the test still fails visibly.
    std::string started_of(const std::string& id) {
        auto db = sqlite::open_wal(ensure_qivery_dir() / ".registry");
        if (!db) return "";
        auto stmt = sqlite::Statement::prepare(db->get(), "SELECT started FROM agents WHERE id = ?1");
        if (!stmt || !stmt->bind_text(1, id) || !stmt->step().value_or(false)) return "";
        return stmt->column_text(0).value_or("");
    }
};

TEST_F(RegistryTest, RegisterLookupReplaceAndRemove) {
    const auto q = ensure_qivery_dir();
    EXPECT_EQ(lookup_address("lead", q), std::nullopt);
    EXPECT_EQ(lookup_pid("lead", q), std::nullopt);

    // The address is a number with its first octet in the high byte: 0x7F000001 splits into 7F,
    // 00, 00, 01, which is 127.0.0.1. The pid is not passed in; the row gets the calling process's
    // own.
    ASSERT_TRUE(register_agent("lead", platform::Ipv4Address{0x7F000001, 41000}, q));
    EXPECT_EQ(lookup_address("lead", q), "127.0.0.1:41000");
    EXPECT_EQ(lookup_pid("lead", q), platform::current_pid());

    // A second registration under the same id must overwrite the row. The count of 1 shows this
    // directly, since a lookup alone could not tell a replaced row from a duplicate.
    ASSERT_TRUE(register_agent("lead", platform::Ipv4Address{0x7F000001, 41001}, q));
    EXPECT_EQ(row_count("lead"), 1);
    EXPECT_EQ(lookup_address("lead", q), "127.0.0.1:41001");
    EXPECT_TRUE(std::regex_match(started_of("lead"),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))")))
        << started_of("lead");

    // A second agent shows that the removal is limited to the id it was given.
    ASSERT_TRUE(register_agent("other", platform::Ipv4Address{0x7F000001, 1}, q));
    ASSERT_TRUE(unregister_agent("lead", q));
    EXPECT_EQ(lookup_address("lead", q), std::nullopt);
    EXPECT_EQ(lookup_pid("lead", q), std::nullopt);
    EXPECT_EQ(lookup_address("other", q), "127.0.0.1:1");
    EXPECT_TRUE(unregister_agent("lead", q)) << "removing a missing row succeeds";
}

// A sender reads a dead listener's row, and before it removes it a new listener
// registers afresh (or a listener ends after another took its place): the removal
// takes only the row it read, never the fresh one.
TEST_F(RegistryTest, AGuardedRemovalTakesOnlyTheRowItRead) {
    const auto q = ensure_qivery_dir();
    const auto pid = static_cast<std::int64_t>(platform::current_pid());
    struct Case {
        const char* name;
        std::optional<AgentRow> replaced_by;  // written between the read and the removal
        bool removed;
    };
    // Each replacement changes just one field, the port in one case and the pid in the other. A
    // guard that compared only the address would wrongly delete the row in the third case, and one
    // that compared only the pid would do so in the second.
    const Case cases[] = {
        {"unchanged", std::nullopt, true},
        {"a new listener on another port", AgentRow{"127.0.0.1:41001", pid}, false},
        {"a new process on the same port", AgentRow{"127.0.0.1:41000", pid + 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // register_agent hands back the row it wrote, which must equal what a lookup reads. A
        // listener can therefore keep that result and use it later for its own guarded removal.
        auto written = register_agent("lead", platform::Ipv4Address{0x7F000001, 41000}, q);
        ASSERT_TRUE(written);
        ASSERT_TRUE(register_agent("other", platform::Ipv4Address{0x7F000001, 1}, q));
        auto read = lookup_agent("lead", q);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *written);
        EXPECT_EQ(read->listener_pid(), platform::current_pid());
        if (c.replaced_by) {
            auto db = sqlite::open_wal(q / ".registry");
            ASSERT_TRUE(db);
            // The row is changed with plain SQL because register_agent records the current
            // process's pid and so could not write pid + 1.
            auto stmt = sqlite::Statement::prepare(db->get(), "UPDATE agents SET address = ?1, pid = ?2 WHERE id = 'lead'");
            ASSERT_TRUE(stmt && stmt->bind_text(1, c.replaced_by->address) && stmt->bind_int64(2, c.replaced_by->pid));
            ASSERT_TRUE(stmt->run());
        }
        // The guarded removal reports success even when the row no longer matches and stays in
        // place; only the following lookup tells the two outcomes apart.
        ASSERT_TRUE(unregister_agent("lead", *read, q));
        EXPECT_EQ(lookup_agent("lead", q), c.removed ? std::nullopt : c.replaced_by);
        EXPECT_EQ(lookup_address("other", q), "127.0.0.1:1") << "another perch's row is never touched";
        // The unguarded form clears whatever row is left, so the next case starts without a lead.
        ASSERT_TRUE(unregister_agent("lead", q));
    }
}

TEST_F(RegistryTest, PidLookupAnswersNothingForValuesThatAreNotAPid) {
    // Opening the registry first creates the agents table that the raw INSERT below relies on.
    ASSERT_TRUE(open_registry(ensure_qivery_dir()));
    auto db = sqlite::open_wal(ensure_qivery_dir() / ".registry");
    ASSERT_TRUE(db);
    // SQLite keeps a value it cannot turn into an integer as it came, so 'x' stays text and 1.5
    // stays real even in a pid column. 4294967295 is the largest 32-bit unsigned value and is
    // returned; 4294967296 is one more and must give nothing, not wrap round to 0.
    ASSERT_TRUE(sqlite::exec(db->get(),
                             "INSERT INTO agents VALUES ('neg', 'a', -1, 's'), ('big', 'a', 4294967296, 's'), "
                             "('max', 'a', 4294967295, 's'), ('text', 'a', 'x', 's'), ('real', 'a', 1.5, 's')"));
    struct Case {
        const char* id;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {{"neg", std::nullopt}, {"big", std::nullopt}, {"max", 4294967295u},
                          {"text", std::nullopt}, {"real", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(lookup_pid(c.id, ensure_qivery_dir()), c.want);
    }
}

TEST_F(RegistryTest, UnusableRegistryFailsWritesAndAnswersNothing) {
    // These bytes do not start with the SQLite header, so the file cannot be opened as a database.
    testing::spit(ensure_qivery_dir() / ".registry", std::string(2048, '\x01'));
    const auto q = ensure_qivery_dir();
    EXPECT_FALSE(register_agent("lead", platform::Ipv4Address{0x7F000001, 5}, q));
    EXPECT_FALSE(unregister_agent("lead", q));
    EXPECT_EQ(lookup_address("lead", q), std::nullopt);
    EXPECT_EQ(lookup_pid("lead", q), std::nullopt);
    // A failed call must leave the file byte for byte as it was, neither replaced nor reset to an
    // empty registry.
    EXPECT_EQ(testing::slurp(q / ".registry"), std::string(2048, '\x01'));
    // Opening does not create a missing directory; the caller has to make it first.
    EXPECT_FALSE(open_registry(root() / "missing-dir"));
}

TEST_F(RegistryTest, ConcurrentRegistrationsIntoANewRegistry) {
    constexpr int kAgents = 8;
    const auto q = ensure_qivery_dir();
    // The threads spin on this flag until all of them have been started, so their first opens
    // overlap and compete to create the registry file and its table.
    std::atomic<bool> go{false};
    std::vector<std::string> errors(kAgents);
    std::vector<std::thread> agents;
    for (int i = 0; i < kAgents; ++i) {
        agents.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            auto done = register_agent("a" + std::to_string(i),
                                       platform::Ipv4Address{0x7F000001, static_cast<std::uint16_t>(2000 + i)}, q);
            // Each thread writes its own slot of a vector sized beforehand, and the slots are read
            // after the joins, so no lock is needed.
            if (!done) errors[i] = done.error().message;
        });
    }
    go = true;
    for (auto& agent : agents) agent.join();
    for (int i = 0; i < kAgents; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(lookup_address("a" + std::to_string(i), q), "127.0.0.1:" + std::to_string(2000 + i));
    }
}

TEST(RegistryText, AddressTextAndParseRoundTrip) {
    EXPECT_EQ(address_text({0x7F000001, 0}), "127.0.0.1:0");
    EXPECT_EQ(address_text({0x7F000001, 65535}), "127.0.0.1:65535");
    EXPECT_EQ(address_text({0x0A000102, 80}), "10.0.1.2:80");
    struct Case {
        std::string text;
        std::optional<platform::Ipv4Address> want;
    };
    // The accepted cases sit at the ends of the ranges. The refused ones show how strict the
    // parser is: port 65536 is one too high, "01" has a leading zero, and a plus sign, a trailing
    // space, a missing port or a wrong number of octets each spoil the text.
    const Case cases[] = {
        {"127.0.0.1:41000", platform::Ipv4Address{0x7F000001, 41000}},
        {"0.0.0.0:0", platform::Ipv4Address{0, 0}},
        {"255.255.255.255:65535", platform::Ipv4Address{0xFFFFFFFF, 65535}},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0:1", std::nullopt},
        {"127.0.0.1.1:1", std::nullopt},
        {"256.0.0.1:1", std::nullopt},
        {"127.0.0.01:1", std::nullopt},
        {"127.0.0.1:+1", std::nullopt},
        {"127.0.0.1:1 ", std::nullopt},
        {"[::1]:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_address(c.text), c.want);
        // Because leading zeros and signs are refused, an accepted text is already in the form
        // address_text writes, and converting back must give the same string.
        if (c.want) {
            EXPECT_EQ(address_text(*c.want), c.text);
        }
    }
}

}  // namespace
}  // namespace qiv

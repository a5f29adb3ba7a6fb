/*
 * Pins how the suffix of a perch id decides its kind, its parent and its directory, and which ids
 * are accepted at all. The path tests compare against directories built by hand under the
 * fixture's home, with and without an explicitly given parent. The validation tests compare
 * complete error texts, so the wording, the escaping and the shortening of the shown id are part
 * of what callers get. Ids of the form MACHINE:PERCH are split first, and their halves are then
 * checked separately.
 */
#include "perch/naming.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "perch/home.h"
#include "test_support.h"

namespace qiv {
namespace {

class PerchPathTest : public testing::TempHomeTest {};

// A suffix counts only with something before it, so "-w3" and "-psyche" are plain ids. The worker
// suffix needs ASCII digits up to the end, and letter case matters. The last suffix decides:
// "lead-psyche-w2" is a worker whose parent is "lead-psyche".
TEST_F(PerchPathTest, IdsAreClassifiedAndPlacedBySuffix) {
    const fs::path q = home() / "qivery";
    struct Case {
        std::string id;
        PerchKind kind;
        std::optional<std::string> parent;
        fs::path dir;
    };
    // Nesting goes one level deep. "lead-w12-w4" lies in lead-w12/nested directly under qivery,
    // although "lead-w12" as a perch of its own lies in lead/nested. Spine and touch perches have
    // no parent and stay at the top.
    const Case cases[] = {
        {"lead", PerchKind::Self_, std::nullopt, q / "lead"},
        {"lead-w3", PerchKind::Worker, "lead", q / "lead" / "nested" / "lead-w3"},
        {"lead-w12-w4", PerchKind::Worker, "lead-w12", q / "lead-w12" / "nested" / "lead-w12-w4"},
        {"lead-w0", PerchKind::Worker, "lead", q / "lead" / "nested" / "lead-w0"},
        {"a-w-w7", PerchKind::Worker, "a-w", q / "a-w" / "nested" / "a-w-w7"},
        {"lead-w", PerchKind::Self_, std::nullopt, q / "lead-w"},
        {"lead-wx", PerchKind::Self_, std::nullopt, q / "lead-wx"},
        {"lead-w3a", PerchKind::Self_, std::nullopt, q / "lead-w3a"},
        {"lead-w\xD9\xA3", PerchKind::Self_, std::nullopt, q / path_from_utf8("lead-w\xD9\xA3")},  // Arabic-Indic digit
        {"-w3", PerchKind::Self_, std::nullopt, q / "-w3"},
        {"lead-psyche", PerchKind::Psyche, "lead", q / "lead" / "nested" / "lead-psyche"},
        {"-psyche", PerchKind::Self_, std::nullopt, q / "-psyche"},
        {"x-psyche", PerchKind::Psyche, "x", q / "x" / "nested" / "x-psyche"},
        {"lead-w3-psyche", PerchKind::Psyche, "lead-w3", q / "lead-w3" / "nested" / "lead-w3-psyche"},
        {"lead-psyche-w2", PerchKind::Worker, "lead-psyche", q / "lead-psyche" / "nested" / "lead-psyche-w2"},
        {"lead-spine", PerchKind::Spine, std::nullopt, q / "lead-spine"},
        {"-spine", PerchKind::Self_, std::nullopt, q / "-spine"},
        {"lead-touch", PerchKind::Touch, std::nullopt, q / "lead-touch"},
        {"-touch", PerchKind::Self_, std::nullopt, q / "-touch"},
        {"Lead-PSYCHE", PerchKind::Self_, std::nullopt, q / "Lead-PSYCHE"},
        {"lead-W3", PerchKind::Self_, std::nullopt, q / "lead-W3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(perch_kind(c.id), c.kind) << perch_kind_name(perch_kind(c.id));
        // Takes the expected kind, not the computed one, so this check does not depend on the
        // classification above.
        EXPECT_EQ(derive_parent(c.id, c.kind), c.parent);
        EXPECT_EQ(perch_path(c.id), c.dir);
        EXPECT_EQ(perch_info_json_path(c.id), c.dir / "info.json");
        EXPECT_EQ(perch_ready_path(c.id), c.dir / "ready");
    }
}

// For a worker or psyche the given parent replaces the one in the id: "lead-w3" with "boss" goes
// under boss, not lead. Plain and spine ids ignore it.
TEST_F(PerchPathTest, GivenParentOnlyAppliesToNestedKinds) {
    const fs::path q = home() / "qivery";
    EXPECT_EQ(perch_path("lead-w3", "boss"), q / "boss" / "nested" / "lead-w3");
    EXPECT_EQ(perch_path("lead-psyche", "boss"), q / "boss" / "nested" / "lead-psyche");
    EXPECT_EQ(perch_path("lead", "boss"), q / "lead");
    EXPECT_EQ(perch_path("lead-spine", "boss"), q / "lead-spine");
    // derive_parent goes by the kind it is handed and does not classify the id again.
    EXPECT_EQ(derive_parent("lead-w3", PerchKind::Self_), std::nullopt);
    // Working out paths must not create directories.
    EXPECT_FALSE(path_exists(q / "lead"));
}

TEST(PerchIdValidation, RefusesIdsThatAreNotOnePathComponent) {
    // An e-acute takes two bytes, so 39 letters and 81 of them make 39 + 162 = 201 bytes, one over
    // a limit that counts bytes, not characters. The 40-byte start shown in the message would
    // split the first e-acute, so it stops at 39.
    auto e_acutes = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\xC3\xA9";
        return text;
    };
    struct Case {
        std::string id;
        std::string error;  // empty: accepted
    };
    // Control characters are shown escaped, while printable non-ASCII text is shown as it is.
    // U+0085, stored as C2 85, appears as \x85, its code point. "a\rb\t" ends in a tab yet is
    // reported for a control character, not for white space at the end. A no-break space is
    // accepted inside an id but not at its ends. The reserved names match in either letter case.
    const Case cases[] = {
        {"lead", ""},
        {"lead-w3", ""},
        {"...", ""},
        {"caf\xC3\xA9 perch", ""},
        {"", "invalid perch id '': it is empty"},
        {".", "invalid perch id '.': '.' and '..' name directories, not perches"},
        {"..", "invalid perch id '..': '.' and '..' name directories, not perches"},
        {"a/b", "invalid perch id 'a/b': it contains '/'"},
        {"a\\b", "invalid perch id 'a\\b': it contains '\\'"},
        {"C:x", "invalid perch id 'C:x': it contains ':'"},
        {std::string("a\0b", 3), "invalid perch id 'a\\0b': it contains a NUL character"},
        {"a\nb", "invalid perch id 'a\\nb': it contains a control character"},
        {"a\rb\t", "invalid perch id 'a\\rb\\t': it contains a control character"},
        {"\x1b[31mred", "invalid perch id '\\x1b[31mred': it contains a control character"},
        {"del\x7f", "invalid perch id 'del\\x7f': it contains a control character"},
        {"c1\xC2\x85", "invalid perch id 'c1\\x85': it contains a control character"},
        {"nbsp\xC2\xA0ok", ""},
        // White space at either end would make the id look like another in every listing.
        {" lead", "invalid perch id ' lead': it starts or ends with white space"},
        {"lead ", "invalid perch id 'lead ': it starts or ends with white space"},
        {"\xC2\xA0lead", "invalid perch id '\xC2\xA0lead': it starts or ends with white space"},
        {"lead\xE3\x80\x80", "invalid perch id 'lead\xE3\x80\x80': it starts or ends with white space"},
        {"\xEF\xBB\xBFlead", "invalid perch id '\xEF\xBB\xBFlead': it starts or ends with white space"},
        {"caf\xC3\xA9", ""},
        {"\xE2\x9C\x93", ""},
        // qiv's own entries beside the perch directories.
        {".registry", "invalid perch id '.registry': qiv keeps a file of its own under that name"},
        {".registry-shm", "invalid perch id '.registry-shm': qiv keeps a file of its own under that name"},
        {"Settings.JSON", "invalid perch id 'Settings.JSON': qiv keeps a file of its own under that name"},
        {".REGISTRY-journal", "invalid perch id '.REGISTRY-journal': qiv keeps a file of its own under that name"},
        {".registry-", ""},
        {"registry", ""},
        {std::string(200, 'a'), ""},
        {std::string(201, 'a'), "invalid perch id '" + std::string(40, 'a') + "...': it is 201 bytes long, the limit is 200"},
        // The shown start is cut before a character, never inside one.
        {std::string(39, 'a') + e_acutes(81),
         "invalid perch id '" + std::string(39, 'a') + "...': it is 201 bytes long, the limit is 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto result = validate_perch_id(c.id);
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace qiv

namespace qiv {
namespace {

// Other machines' perches and the senders the relay hands on share one form,
// MACHINE:PERCH; a bare perch id keeps its own rules.
TEST(RemoteIdTest, MachineAndPerchAreEachCheckedByTheirRules) {
    struct Case {
        std::string id;
        std::optional<RemoteId> remote;  // nothing: refused with `error`
        std::string error;
    };
    // The split is at the first colon: "box2:a:b" gives machine "box2" and perch "a:b", which is
    // then refused for its own colon.
    const Case cases[] = {
        {"box2:lead", RemoteId{"box2", "lead"}, ""},
        {"build.example.com:lead-w3", RemoteId{"build.example.com", "lead-w3"}, ""},
        {"box2:", std::nullopt, "invalid perch id '': it is empty"},
        {":lead", std::nullopt, "invalid machine name '': it is empty"},
        {"box2:a:b", std::nullopt, "invalid perch id 'a:b': it contains ':'"},
        {"b/x:lead", std::nullopt, "invalid machine name 'b/x': it contains '/'"},
        {"box2:a\nb", std::nullopt, "invalid perch id 'a\\nb': it contains a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // True for the refused ids too: is_remote_id tells the form, not whether the halves are
        // valid.
        EXPECT_TRUE(is_remote_id(c.id));
        auto remote = parse_remote_id(c.id);
        auto sender = validate_sender_id(c.id);
        if (c.remote) {
            ASSERT_TRUE(remote) << remote.error();
            EXPECT_EQ(*remote, *c.remote);
            EXPECT_TRUE(sender);
        } else {
            ASSERT_FALSE(remote);
            EXPECT_EQ(remote.error(), c.error);
            // A sender in remote form must fail with the same text as parse_remote_id gives.
            ASSERT_FALSE(sender);
            EXPECT_EQ(sender.error(), c.error);
        }
    }
    const std::string long_machine(65, 'm');
    auto too_long = parse_remote_id(long_machine + ":lead");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
              "invalid machine name '" + long_machine.substr(0, 40) + "...': it is 65 bytes long, the limit is 64");
    // Dropping one letter leaves 64 bytes, exactly the limit, which is still accepted.
    EXPECT_TRUE(parse_remote_id(long_machine.substr(1) + ":lead"));
    EXPECT_FALSE(is_remote_id("lead"));
    EXPECT_TRUE(validate_sender_id("lead"));
    // Without a colon the sender is checked as a bare perch id, so the error speaks of a perch,
    // not of a machine.
    EXPECT_EQ(validate_sender_id("a/b").error(), "invalid perch id 'a/b': it contains '/'");
}

}  // namespace
}  // namespace qiv

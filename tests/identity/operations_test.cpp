// Creating, importing and deleting identities through the manager: what
// each writes, and the errors that leave everything as it was.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::identity::test {
namespace {

class OperationsTest : public IdentityTest {};

TEST_F(OperationsTest, CreateAndImportWriteAWholeFolderAndLeaveTheActiveIdentity) {
    IdentityManager& manager = open_manager();
    EXPECT_EQ(manager.active_id(), std::nullopt);  // nothing to start in an empty folder
    EXPECT_EQ(error_text([&] { manager.node(); }), "No active identity");
    clock->advance(2s);
    const NodeId created = manager.create_identity("  Work \xe2\x80\x94 \"main\"  ");
    crypto::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
    const std::string key_hex = util::hex_encode(seed);
    std::string upper = key_hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const NodeId imported = manager.import_identity_from_key(upper, "");
    EXPECT_EQ(imported, crypto::public_key_from_seed(seed));

    EXPECT_EQ(file_text(manager.identity_dir(imported) / "identity.key"), std::string(seed.begin(), seed.end()));
    EXPECT_EQ(file_text(manager.identity_dir(created) / "meta.json"),
              "{\n  \"display_name\": \"  Work \xe2\x80\x94 \\\"main\\\"  \",\n  \"created_at\": 1750000002000,\n"
              "  \"last_used_at\": 1750000002000\n}");
    const auto list = manager.list_identities();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& info : list) {
        EXPECT_EQ(info.display_name, info.node_id == created ? "  Work \xe2\x80\x94 \"main\"  " : "");
    }
    EXPECT_EQ(manager.active_id(), std::nullopt);
    EXPECT_FALSE(fs::exists(base() / "active_identity"));
    EXPECT_EQ(logged("Created new identity identity=" + types::id_to_hex(created)).size(), 1u);
    EXPECT_EQ(logged("Imported identity from key identity=" + types::id_to_hex(imported)).size(), 1u);
    // The key never reaches the log, in either case.
    for (const auto& line : sink->last_formatted()) {
        EXPECT_EQ(line.find(key_hex), std::string::npos) << line;
        EXPECT_EQ(line.find(upper), std::string::npos) << line;
    }
}

TEST_F(OperationsTest, ImportRefusesBadKeysAndAnExistingIdentityAndWritesNothing) {
    IdentityManager& manager = open_manager();
    crypto::Seed seed{};
    seed.fill(0x33);
    const std::string hex = util::hex_encode(seed);
    const NodeId id = manager.import_identity_from_key(hex, "first");
    const std::string meta_before = file_text(manager.identity_dir(id) / "meta.json");
    struct Case {
        std::string key;
        std::string error;
    };
    for (const Case& c : {
             Case{hex.substr(0, 62), "key must be exactly 32 bytes (64 hex chars)"},
             Case{hex + "33", "key must be exactly 32 bytes (64 hex chars)"},
             Case{"", "key must be exactly 32 bytes (64 hex chars)"},
             Case{hex.substr(0, 63), "Odd number of digits"},
             Case{" " + hex + " ", "Invalid character ' ' at position 0"},  // not trimmed
             Case{hex.substr(0, 10) + "g" + hex.substr(11), "Invalid character 'g' at position 10"},
             Case{hex, "Identity " + types::id_to_hex(id).substr(0, 12) + " already exists"},
         }) {
        EXPECT_EQ(error_text([&] { manager.import_identity_from_key(c.key, "second"); }), c.error) << c.key;
    }
    EXPECT_EQ(manager.list_identities().size(), 1u);
    EXPECT_EQ(file_text(manager.identity_dir(id) / "meta.json"), meta_before);
    std::vector<std::string> in_base;
    for (const auto& e : fs::directory_iterator(base())) in_base.push_back(e.path().filename().string());
    EXPECT_EQ(in_base, std::vector<std::string>{"identities"});
}

TEST_F(OperationsTest, DeleteRefusesTheActiveAndAMissingIdentityAndRemovesAnotherWithoutFollowingLinks) {
    auto started = start();
    IdentityManager& manager = started.manager;
    const NodeId active = started.node->node_id;
    const NodeId other = manager.create_identity("other");
    EXPECT_EQ(error_text([&] { manager.delete_identity(active); }),
              "Cannot delete the active identity \u2014 switch to another first");
    NodeId missing{};
    missing.fill(0x99);
    EXPECT_EQ(error_text([&] { manager.delete_identity(missing); }), "Identity not found");

    // Everything in the folder goes; what a link inside it points to stays.
    const fs::path outside = temp.path() / "outside";
    put_file(outside / "keep.txt", "kept");
    put_file(manager.identity_dir(other) / "blobs" / "ab" / "blob", "bytes");
    fs::create_directory_symlink(outside, manager.identity_dir(other) / "link");
    manager.delete_identity(other);
    EXPECT_FALSE(fs::exists(fs::symlink_status(manager.identity_dir(other))));
    EXPECT_EQ(file_text(outside / "keep.txt"), "kept");
    EXPECT_EQ(logged("Deleted identity identity=" + types::id_to_hex(other)).size(), 1u);

    // A folder that is itself a link: the link goes, its target stays.
    const fs::path linked = manager.identity_dir(missing);
    fs::create_directory_symlink(outside, linked);
    manager.delete_identity(missing);
    EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
    EXPECT_EQ(file_text(outside / "keep.txt"), "kept");

    // Neither the running node nor active_identity was touched.
    EXPECT_EQ(manager.node(), started.node);
    EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(active));
}

}  // namespace
}  // namespace nimbrel::identity::test

// The identities of an installation through the command table: listing with
// the one active entry, the active identity, creating and importing (never
// made active, listed first), deleting (never the active one), a folder with
// a damaged key file left out of the listing, the node-id argument read
// before idState is taken, and a key exported on one installation and
// imported on another, with no log line holding it.
#include <algorithm>
#include <fstream>
#include <future>
#include <optional>

#include "identity_fixture.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::testing::identities {
namespace {

TEST(Identities, ListingAndTheActiveIdentityFollowTheManager) {
    CommandFixture f;
    const NodeId first = f.node()->node_id;
    Json list = f.ok("list_identities");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["nodeId"], hex(first));
    EXPECT_EQ(list[0]["displayName"], "My Identity");
    EXPECT_EQ(list[0]["isActive"], true);
    EXPECT_EQ(f.ok("get_active_identity"), list[0]);

    // Created identities are inactive and, last used when made, listed first;
    // an empty name is kept, and one name twice gives two identities. (The
    // pause keeps their times apart from the start's, which sets the order.)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Json empty = f.ok("create_identity", {{"name", ""}});
    const Json twin1 = f.ok("create_identity", {{"name", "Twin"}});
    const Json twin2 = f.ok("create_identity", {{"name", "Twin"}});
    EXPECT_NE(twin1, twin2);
    for (const Json* id : {&empty, &twin1, &twin2}) {
        EXPECT_EQ(id->get<std::string>(), hex(id_of(*id)));  // 64 lowercase digits
    }
    list = f.ok("list_identities");
    ASSERT_EQ(list.size(), 4u);
    std::size_t active = 0;
    for (const auto& entry : list) active += entry["isActive"].get<bool>() ? 1 : 0;
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(list[3]["nodeId"], hex(first));  // used before the others were made
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry["displayName"]);
    EXPECT_EQ(std::count(names.begin(), names.end(), ""), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Twin"), 2);
    // Every listed key is the page's record, as the manager lists it.
    const auto manager = listed(f);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["nodeId"], manager[i].node_id_hex);
        EXPECT_EQ(list[i]["createdAt"], manager[i].created_at);
        EXPECT_EQ(list[i]["lastUsedAt"], manager[i].last_used_at);
    }
    EXPECT_EQ(current(f)->node_id, first);  // the running node is untouched
    EXPECT_EQ(f.ok("get_active_identity")["nodeId"], hex(first));

    // The manager given up: nothing is active, and with every folder gone
    // nothing is listed.
    f.run(f.manager().close());
    list = f.ok("list_identities");
    for (const auto& entry : list) EXPECT_EQ(entry["isActive"], false);
    EXPECT_EQ(f.ok("get_active_identity"), nullptr);
    for (const auto& entry : list) EXPECT_EQ(f.ok("delete_identity", {{"nodeIdHex", entry["nodeId"]}}), "Identity deleted");
    EXPECT_EQ(f.ok("list_identities"), Json::array());
}

TEST(Identities, AnActiveIdentityWhoseFolderIsGoneIsNoActiveIdentity) {
    CommandFixture f;
    fs::remove_all(folder_of(f, f.node()->node_id));
    EXPECT_EQ(f.ok("get_active_identity"), nullptr);
    EXPECT_EQ(f.ok("list_identities"), Json::array());
}

TEST(Identities, AFolderWithADamagedKeyFileIsLeftOutAndTheRestListed) {
    CommandFixture f;
    const NodeId active = f.node()->node_id;
    const NodeId other = id_of(f.ok("create_identity", {{"name", "Other"}}));
    struct Case {
        const char* what;
        std::optional<std::size_t> key_length;  // none: the folder has no key file
    };
    for (const Case& c : {Case{"an empty key file", 0}, Case{"a key file of 31 bytes", 31},
                          Case{"a key file of 33 bytes", 33}, Case{"no key file", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        const fs::path broken = f.data_dir() / "identities" / c.what;
        fs::create_directories(broken);
        std::ofstream(broken / "meta.json") << R"({"display_name":"Broken","created_at":1,"last_used_at":1})";
        if (c.key_length) std::ofstream(broken / "identity.key", std::ios::binary) << std::string(*c.key_length, 'k');

        const Json list = f.ok("list_identities");
        std::vector<std::string> ids;
        for (const auto& entry : list) ids.push_back(entry["nodeId"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> wanted{hex(active), hex(other)};
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(ids, wanted);
        const Json active_entry = f.ok("get_active_identity");
        EXPECT_EQ(active_entry["nodeId"], hex(active));
        EXPECT_EQ(active_entry["isActive"], true);
        fs::remove_all(broken);
    }
}

TEST(Identities, ImportAndDeleteAnswerTheManagersTexts) {
    CommandFixture f;
    const NodeId active = f.node()->node_id;
    const NodeId other = id_of(f.ok("create_identity", {{"name", "Other"}}));
    const std::string other_key = nimbrel::identity::read_file(folder_of(f, other) / "identity.key");
    const std::string other_key_hex =
        util::hex_encode({reinterpret_cast<const std::uint8_t*>(other_key.data()), other_key.size()});

    struct Case {
        const char* what;
        const char* command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"63 digits", "import_identity_key", {{"keyHex", std::string(63, 'a')}, {"name", "x"}}, "Odd number of digits"},
        {"66 digits", "import_identity_key", {{"keyHex", std::string(66, 'a')}, {"name", "x"}},
         "key must be exactly 32 bytes (64 hex chars)"},
        {"a bad digit", "import_identity_key", {{"keyHex", "z" + std::string(63, 'a')}, {"name", "x"}},
         "Invalid character 'z' at position 0"},
        {"an identity already here", "import_identity_key", {{"keyHex", other_key_hex}, {"name", "x"}},
         "Identity " + hex(other).substr(0, 12) + " already exists"},
        {"the active identity", "delete_identity", {{"nodeIdHex", hex(active)}},
         "Cannot delete the active identity \u2014 switch to another first"},
        {"62 digits", "delete_identity", {{"nodeIdHex", hex(other).substr(0, 62)}}, "Invalid node ID"},
        {"66 digits", "delete_identity", {{"nodeIdHex", hex(other) + "00"}}, "Invalid node ID"},
        {"odd digits", "delete_identity", {{"nodeIdHex", hex(other).substr(1)}}, "Odd number of digits"},
        {"a bad digit", "delete_identity", {{"nodeIdHex", "z" + hex(other).substr(1)}},
         "Invalid character 'z' at position 0"},
        {"no such identity", "delete_identity", {{"nodeIdHex", std::string(64, '7')}}, "Identity not found"},
        {"no such identity", "switch_identity", {{"nodeIdHex", std::string(64, '7')}},
         "Identity 777777777777 not found"},
        {"62 digits", "switch_identity", {{"nodeIdHex", hex(other).substr(0, 62)}}, "Invalid node ID"},
        {"a bad digit", "switch_identity", {{"nodeIdHex", "z" + hex(other).substr(1)}},
         "Invalid character 'z' at position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.what);
        EXPECT_EQ(f.error(c.command, c.args), c.error);
    }
    // Nothing of it changed the identities or the running node.
    EXPECT_EQ(listed(f).size(), 2u);
    EXPECT_EQ(current(f), f.node());
    EXPECT_TRUE(fs::exists(folder_of(f, active)));

    // Deleting another identity removes its folder, and it is gone from the list.
    EXPECT_EQ(f.ok("delete_identity", {{"nodeIdHex", hex(other)}}), "Identity deleted");
    EXPECT_FALSE(fs::exists(folder_of(f, other)));
    EXPECT_EQ(f.ok("list_identities").size(), 1u);
}

TEST(Identities, AMalformedIdIsAnsweredWhileAnotherCommandHoldsIdState) {
    CommandFixture f;
    auto held = f.identities().mutex().try_lock();
    ASSERT_TRUE(held);
    // A well-formed call waits for the lock; malformed ones are answered now.
    auto waiting = f.dispatcher().call("delete_identity", {{"nodeIdHex", std::string(64, '7')}});
    for (const char* command : {"delete_identity", "switch_identity"}) {
        auto answer = f.dispatcher().call(command, {{"nodeIdHex", "zz"}});
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
        EXPECT_EQ(answer.get().error_text(), "Invalid character 'z' at position 0");
    }
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held->release();
    EXPECT_EQ(waiting.get().error_text(), "Identity not found");
}

TEST(Identities, AnExportedKeyImportedElsewhereIsTheSameNodeAndNoLogLineHoldsIt) {
    CommandFixture exporting;
    CommandFixture importing;
    node::test::LogCapture log(every_module());
    const std::string key = exporting.ok("export_identity");
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key, hex(*types::id_from_hex(key)));  // lowercase hexadecimal
    const Json imported = importing.ok("import_identity_key", {{"keyHex", key}, {"name", "Imported"}});
    EXPECT_EQ(imported, exporting.ok("get_node_info")["nodeId"]);
    // Importing it once more is refused; its text names the identity, not the key.
    const std::string again = importing.error("import_identity_key", {{"keyHex", key}, {"name", "Imported"}});
    EXPECT_EQ(again, "Identity " + imported.get<std::string>().substr(0, 12) + " already exists");
    // Listed on the second installation, inactive, with the name given.
    bool found = false;
    for (const auto& entry : importing.ok("list_identities")) {
        if (entry["nodeId"] != imported) continue;
        found = true;
        EXPECT_EQ(entry["displayName"], "Imported");
        EXPECT_EQ(entry["isActive"], false);
    }
    EXPECT_TRUE(found);

    // Neither the key nor its upper-case form is in any line logged meanwhile.
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_GT(log.count(""), 0u);  // the capture saw the commands' own lines
    EXPECT_EQ(log.count(key), 0u);
    EXPECT_EQ(log.count(upper), 0u);
    EXPECT_EQ(log.count(key.substr(0, 32)), 0u);
    EXPECT_EQ(log.count(key.substr(32)), 0u);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::identities

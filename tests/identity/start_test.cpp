// The start sequence on each kind of data folder, and the failures that end
// it: which identity runs afterwards, what active_identity and meta.json say,
// and what was logged.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::identity::test {
namespace {

class StartTest : public IdentityTest {};

TEST_F(StartTest, EachKindOfDataFolderStartsTheIdentityItShould) {
    // What runs afterwards: one of the folders made beforehand (by index), or
    // a new "My Identity" (-1).
    struct Case {
        const char* what;
        int made;                                                    // identities made beforehand
        std::function<void(const fs::path&, const std::vector<MadeIdentity>&)> setup;
        int runs;
        bool named;  // active_identity named the identity that runs: the file is not rewritten
        std::size_t listed_after;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases = {
        {"a data folder that does not exist yet", 0, nullptr, -1, false, 1,
         {"No identity found \u2014 creating initial identity for first-run setup", "Created new identity",
          "Identity switch complete"}},
        {"one identity, none named", 1, nullptr, 0, false, 1, {"Auto-selecting only available identity"}},
        {"two identities, none named", 2, nullptr, -1, false, 3, {"No identity found \u2014 creating initial identity"}},
        {"the named identity", 2,
         [](const fs::path& base, const std::vector<MadeIdentity>& m) { put_file(base / "active_identity", m[1].hex()); },
         1, true, 2, {"Starting active identity identity="}},
        {"named in upper case with a line end", 2,
         [](const fs::path& base, const std::vector<MadeIdentity>& m) {
             std::string hex = m[0].hex();
             for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             put_file(base / "active_identity", hex + "\r\n");
         },
         0, true, 2, {"Starting active identity"}},
        {"a blank active_identity and one identity", 1,
         [](const fs::path& base, const std::vector<MadeIdentity>&) { put_file(base / "active_identity", " \n\t "); },
         0, false, 1, {"Auto-selecting only available identity"}},
        {"a named folder that is missing", 1,
         [](const fs::path& base, const std::vector<MadeIdentity>&) {
             put_file(base / "active_identity", std::string(64, 'e'));
         },
         -1, false, 2, {"Active identity directory missing identity=" + std::string(64, 'e'), "No identity found"}},
        // A folder whose key file is damaged is left out of the listing but
        // still counts as an identity when the start chooses one.
        {"one identity beside a damaged folder, none named", 1,
         [](const fs::path& base, const std::vector<MadeIdentity>&) {
             put_file(base / "identities" / "broken" / "identity.key", std::string(31, 'k'));
         },
         -1, false, 2, {"No identity found \u2014 creating initial identity"}},
        {"the named identity beside a damaged folder", 1,
         [](const fs::path& base, const std::vector<MadeIdentity>& m) {
             put_file(base / "identities" / std::string(64, 'c') / "identity.key", "");
             put_file(base / "active_identity", m[0].hex());
         },
         0, true, 1, {"Starting active identity"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_log();
        const fs::path data = base() / c.what;
        std::vector<MadeIdentity> made;
        for (int i = 0; i < c.made; ++i) made.push_back(make_identity(data, "made " + std::to_string(i), 10, 20 + i));
        if (c.setup) c.setup(data, made);
        const std::string active_before = file_text(data / "active_identity");
        clock->advance(5s);
        const std::uint64_t now = clock->now_ms();

        auto started = run(start_identity(io.get_executor(), data, options(), bind));
        managers.push_back(std::move(started.manager));
        IdentityManager& manager = *managers.back();
        ASSERT_TRUE(started.node);
        EXPECT_EQ(manager.node(), started.node);
        const auto listed = manager.list_identities();
        EXPECT_EQ(listed.size(), c.listed_after);
        ASSERT_FALSE(listed.empty());
        // The started identity was used last, so it heads the list.
        EXPECT_EQ(listed.front().node_id, started.node->node_id);
        EXPECT_EQ(manager.active_id(), started.node->node_id);
        if (c.runs >= 0) {
            EXPECT_EQ(started.node->node_id, made[static_cast<std::size_t>(c.runs)].id);
            EXPECT_EQ(listed.front().display_name, "made " + std::to_string(c.runs));
            EXPECT_EQ(listed.front().created_at, 10u);
        } else {
            EXPECT_EQ(listed.front().display_name, "My Identity");
            EXPECT_EQ(listed.front().created_at, now);
        }
        EXPECT_EQ(listed.front().last_used_at, now);
        EXPECT_EQ(started.node->data_dir, identity_dir(data, started.node->node_id));
        EXPECT_EQ(started.node->network->endpoint.bound_sockets().front(), bind);
        // active_identity is written when the start picked the identity
        // itself; a named one keeps the file as it was.
        EXPECT_EQ(file_text(data / "active_identity"),
                  c.named ? active_before : types::id_to_hex(started.node->node_id));
        for (const auto& line : c.logs) EXPECT_EQ(logged(line).size(), 1u) << line;
        run(manager.close());
    }
}

TEST_F(StartTest, MetaJsonOfTheFirstIdentityHasItsNameAndTimesFromTheNodesClock) {
    clock->advance(1500ms);
    auto started = start();
    const std::string meta = file_text(identity_dir(base(), started.node->node_id) / "meta.json");
    EXPECT_EQ(meta, "{\n  \"display_name\": \"My Identity\",\n  \"created_at\": 1750000001500,\n"
                    "  \"last_used_at\": 1750000001500\n}");
    EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(started.node->node_id));
}

TEST_F(StartTest, AFailureOfTheOpeningEndsTheStartWithItsErrorAndLeavesNothingRunning) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"active_identity not hex", [](const fs::path& b) { put_file(b / "active_identity", "zz"); },
         "Invalid character 'z' at position 0"},
        {"active_identity of odd length", [](const fs::path& b) { put_file(b / "active_identity", "abc"); },
         "Odd number of digits"},
        {"active_identity of 31 bytes", [](const fs::path& b) { put_file(b / "active_identity", std::string(62, 'a')); },
         "invalid active_identity file"},
        {"a flat layout whose key is not 32 bytes",
         [](const fs::path& b) { put_file(b / "identity.key", std::string(33, 'k')); }, "invalid legacy identity.key"},
        {"an identity folder whose key is 31 bytes",
         [](const fs::path& b) { put_file(b / "identities" / "short" / "identity.key", std::string(31, 'k')); },
         "invalid key in short"},
        {"the named identity's key is 31 bytes",
         [](const fs::path& b) {
             put_file(b / "identities" / std::string(64, 'c') / "identity.key", std::string(31, 'k'));
             put_file(b / "active_identity", std::string(64, 'c'));
         },
         "invalid key file"},
        {"the named identity's meta.json is no IdentityMeta, after its node started",
         [](const fs::path& b) {
             const auto m = make_identity(b, "x", 1, 2);
             put_file(m.folder(b) / "meta.json", R"({"display_name":"x","created_at":1})");
             put_file(b / "active_identity", m.hex());
         },
         "missing field `last_used_at` at line 1"},
    };
    for (const Case& c : cases) {
        const fs::path data = base() / c.what;
        fs::create_directories(data);
        c.setup(data);
        const std::string error = error_of(start_identity(io.get_executor(), data, options(), bind));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
        // Nothing of a node that opened is left: its address binds again.
        asio::io_context probe;
        boost::system::error_code ec;
        asio::ip::udp::socket socket(probe);
        socket.open(bind.protocol());
        socket.bind(bind, ec);
        EXPECT_FALSE(ec) << c.what << ": " << ec.message();
    }
}

TEST_F(StartTest, TemporaryCopiesThatACrashLeftInTheNamedFolderAreRemoved) {
    const auto made = make_identity(base(), "x", 1, 2);
    put_file(base() / "active_identity", made.hex());
    const fs::path folder = made.folder(base());
    // A second copy of the secret key, and a torn meta.json beside the real one.
    put_file(folder / "identity.key.tmp-77-1234", std::string(made.seed.begin(), made.seed.end()));
    put_file(folder / "meta.json.tmp-77-5678", "{\"disp");
    put_file(base() / "active_identity.tmp-77-9", "0123");
    auto started = start();
    EXPECT_EQ(started.node->node_id, made.id);
    std::vector<std::string> left;
    for (const fs::path& dir : {base(), folder})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(StartTest, AFirstOpeningCutBetweenThePersonaAndItsChoiceAsDefaultIsRedoneWhole) {
    // The persona's row and the setting that makes it the default must land
    // together: a folder holding the one without the other is refused by
    // every later opening.
    const auto made = make_identity(base(), "x", 1, 2);
    put_file(base() / "active_identity", made.hex());
    const fs::path db_path = made.folder(base()) / "nimbrel.db";
    storage::OpenOptions storage_options;
    storage_options.data_protection = protection;
    storage::Storage::open(db_path, storage_options)->db().exec(
        "CREATE TRIGGER cut_short BEFORE INSERT ON settings WHEN NEW.key = 'active_default_posting_id' "
        "BEGIN SELECT RAISE(ABORT, 'cut short before the default was set'); END;");
    const std::string error = error_of(start_identity(io.get_executor(), base(), options(), bind));
    EXPECT_NE(error.find("cut short before the default was set"), std::string::npos) << error;

    storage::Storage::open(db_path, storage_options)->db().exec("DROP TRIGGER cut_short;");
    auto started = start();
    EXPECT_EQ(started.node->node_id, made.id);
    std::uint64_t personas = 0;
    std::optional<NodeId> default_id;
    run([&]() -> asio::awaitable<void> {
        auto db = co_await started.node->storage->get();
        personas = db->count_posting_identities();
        default_id = db->get_default_posting_id();
    }());
    EXPECT_EQ(personas, 1u);
    EXPECT_EQ(default_id, started.node->default_posting_id);
}

}  // namespace
}  // namespace nimbrel::identity::test

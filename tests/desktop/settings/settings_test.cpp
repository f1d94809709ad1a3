// The settings commands through the command table: any key read and
// written as text, the release channel (checked only when set through its
// own command), the cache figures with the limit read as the eviction
// cycle's start reads it, storage failures answered with the database's
// text, and settings that belong to one identity alone.
#include <gtest/gtest.h>

#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/util/base64.hpp"
#include "support/command_fixture.hpp"

namespace nimbrel::desktop::testing {
namespace {

// Runs `fn` on a connection taken from the node's storage pool and hands back its result, for
// tests that must reach the database behind the commands.
template <class F>
auto with_db(CommandFixture& f, F fn) {
    using R = decltype(fn(std::declval<storage::Storage&>()));
    // The node and `fn` are passed as parameters instead of captured: a coroutine's parameters are
    // kept in its frame, while captures stay in the lambda object, which the frame does not keep
    // alive.
    return f.run([](std::shared_ptr<node::Node> n, F fn) -> boost::asio::awaitable<R> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return fn(*db);
    }(f.run(app::get_node(f.node_state())), std::move(fn)));
}

// `sql` may hold several statements, as the pair of triggers below does. The returned 0 only gives
// with_db a value to pass on.
void exec(CommandFixture& f, const std::string& sql) {
    with_db(f, [&](storage::Storage& db) {
        db.db().exec(sql);
        return 0;
    });
}

// A key never written answers null, while one written with an empty text answers "", so unset and
// empty stay distinct. The empty key is accepted as well, and a second write replaces the first.
TEST(Settings, AnyKeyIsReadAndWrittenAsText) {
    CommandFixture f;
    EXPECT_EQ(f.ok("get_setting", {{"key", "never_written"}}), nullptr);
    for (const char* key : {"text_size", "ui_update_channel", "announcement:release:stable", "cache_size_bytes", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(f.ok("set_setting", {{"key", key}, {"value", ""}}), nullptr);
        EXPECT_EQ(f.ok("get_setting", {{"key", key}}), "");
        EXPECT_EQ(f.ok("set_setting", {{"key", key}, {"value", "first"}}), nullptr);
        EXPECT_EQ(f.ok("set_setting", {{"key", key}, {"value", "second"}}), nullptr);
        EXPECT_EQ(f.ok("get_setting", {{"key", key}}), "second");
    }
}

// The match is exact: case and surrounding spaces count, the refused text is repeated unchanged in
// the error, and the stored channel stays as it was.
TEST(Settings, TheUpdateChannelIsCheckedOnlyByItsOwnCommand) {
    CommandFixture f;
    EXPECT_EQ(f.ok("get_update_channel"), "stable");
    EXPECT_EQ(f.ok("set_update_channel", {{"channel", "beta"}}), nullptr);
    EXPECT_EQ(f.ok("get_update_channel"), "beta");
    for (const char* refused : {"Beta", " stable", "", "STABLE", "beta "}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(f.error("set_update_channel", {{"channel", refused}}), std::string("invalid channel: ") + refused);
        EXPECT_EQ(f.ok("get_update_channel"), "beta");
    }
    EXPECT_EQ(f.ok("set_update_channel", {{"channel", "stable"}}), nullptr);
    EXPECT_EQ(f.ok("get_setting", {{"key", "ui_update_channel"}}), "stable");
    // The channel is kept under an ordinary key, so the general command can store a name the
    // channel's own command would refuse, and reading it back does not check it either.
    EXPECT_EQ(f.ok("set_setting", {{"key", "ui_update_channel"}, {"value", "nightly"}}), nullptr);
    EXPECT_EQ(f.ok("get_update_channel"), "nightly");
}

TEST(Settings, AStorageFailureIsAnsweredAndKeepsThePreviousValue) {
    CommandFixture f;
    f.ok("set_setting", {{"key", "text_size"}, {"value", "large"}});
    f.ok("set_update_channel", {{"channel", "beta"}});
    // Both values are stored before the triggers exist, so there is something to keep. Insert and
    // update are each refused, so the test does not depend on which of them a write uses.
    exec(f, "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings refused'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings refused'); END;");
    EXPECT_EQ(f.error("set_setting", {{"key", "text_size"}, {"value", "small"}}), "settings refused");
    EXPECT_EQ(f.error("set_update_channel", {{"channel", "stable"}}), "settings refused");
    EXPECT_EQ(f.ok("get_setting", {{"key", "text_size"}}), "large");
    EXPECT_EQ(f.ok("get_update_channel"), "beta");
}

// A text counts only if all of it is a whole number that fits 64 bits, with a leading plus
// allowed. So "0" is a real limit of zero and 2^64-1 is kept, but one more overflows and gives the
// default 1073741824 (1024^3). "1e3" and "5 " give the default too, not the digits they start
// with.
TEST(CacheStats, TheLimitIsReadAsTheEvictionBudget) {
    CommandFixture f;
    EXPECT_EQ(f.ok("get_cache_stats").dump(), R"({"usedBytes":0,"maxBytes":1073741824,"blobCount":0})");
    struct Case {
        const char* text;
        std::uint64_t max;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"268435456", 268435456},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 1073741824},
        {"abc", 1073741824},
        {"-1", 1073741824},
        {" 5", 1073741824},
        {"5 ", 1073741824},
        {"", 1073741824},
        {"+", 1073741824},
        {"-", 1073741824},
        {"1e3", 1073741824},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        f.ok("set_setting", {{"key", "cache_size_bytes"}, {"value", c.text}});
        EXPECT_EQ(f.ok("get_cache_stats")["maxBytes"], c.max);
    }

    // Two blobs of a post, as their records in the database count them.
    const std::string a = "12345";
    const std::string b = "1234567";
    auto encoded = [](const std::string& s) {
        return util::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    // The arrays are spelled out because nlohmann's JSON turns a braced list of pairs that each
    // start with a string into an object.
    f.ok("create_post_with_files",
         {{"content", "two files"},
          {"files", Json::array({Json::array({encoded(a), "text/plain"}), Json::array({encoded(b), "text/plain"})})}});
    const Json stats = f.ok("get_cache_stats");
    // 5 + 7 bytes: the decoded sizes are counted, not the base64 texts sent, which are 8 and 12
    // characters long.
    EXPECT_EQ(stats["usedBytes"], 12);
    EXPECT_EQ(stats["blobCount"], 2);

    // A failing statement ends the command with the database's text.
    exec(f, "ALTER TABLE blobs RENAME TO blobs_gone");
    EXPECT_EQ(f.error("get_cache_stats"), "no such table: blobs");
}

// Each value differs from what an unset key gives (null, "stable", 1073741824), so one carried
// over by the switch would show. Switching back finds the first identity's values still stored.
TEST(Settings, SettingsWrittenUnderOneIdentityAreNotSeenAfterASwitch) {
    CommandFixture f;
    const std::string first = types::id_to_hex(f.node()->node_id);
    f.ok("set_setting", {{"key", "text_size"}, {"value", "xlarge"}});
    f.ok("set_update_channel", {{"channel", "beta"}});
    f.ok("set_setting", {{"key", "cache_size_bytes"}, {"value", "0"}});
    const std::string second = f.ok("create_identity", {{"name", "Second"}});
    f.ok("switch_identity", {{"nodeIdHex", second}});
    EXPECT_EQ(f.ok("get_setting", {{"key", "text_size"}}), nullptr);
    EXPECT_EQ(f.ok("get_update_channel"), "stable");
    EXPECT_EQ(f.ok("get_cache_stats")["maxBytes"], 1073741824);
    f.ok("switch_identity", {{"nodeIdHex", first}});
    EXPECT_EQ(f.ok("get_setting", {{"key", "text_size"}}), "xlarge");
    EXPECT_EQ(f.ok("get_update_channel"), "beta");
}

}  // namespace
}  // namespace nimbrel::desktop::testing

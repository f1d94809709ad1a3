// check_release_announcement over announcements stored the way a received
// one is: a post signed by the author the setting "announcement_author"
// trusts, taken in by the node's intake of received posts. A release is
// answered only when newer than this program's version, and each channel
// sees its own releases alone.
#include <gtest/gtest.h>
#include <sodium.h>

#include "commands/settings/version.hpp"
#include "nimbrel/announcement/announcement.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "support/command_fixture.hpp"

namespace nimbrel::desktop::testing {
namespace {

class ReleaseCheck : public ::testing::Test {
protected:
    CommandFixture f;
    crypto::Seed seed{};
    types::NodeId author{};

    void SetUp() override {
        randombytes_buf(seed.data(), seed.size());
        author = crypto::public_key_from_seed(seed);
        f.ok("set_setting", {{"key", "announcement_author"}, {"value", types::id_to_hex(author)}});
    }

    // A release announcement on `channel`, received as a peer would hand it
    // over; it replaces the channel's stored one.
    void announce(const std::string& channel, const std::string& version, const std::string& title = "New") {
        f.ok("set_setting", {{"key", "announcement:release:" + channel + ":ts"}, {"value", "0"}});
        announcement::ReleaseAnnouncement release{channel, version, "https://example.invalid/" + version};
        const types::Post post =
            announcement::build_announcement_post(author, seed, "release", title, "Notes for " + version, release);
        const types::PostId id = content::compute_post_id(post);
        const bool taken = f.run([](node::Node* n, types::PostId id, types::Post post) -> boost::asio::awaitable<bool> {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            co_return control::receive_post(*db, id, post, types::PostVisibility{types::PostVisibility::Public{}},
                                            types::VisibilityIntent{types::VisibilityIntent::Announcement{}});
        }(f.node().get(), id, post));
        // Every announcement a test hands over is stored: what the check then
        // leaves unanswered is its own choice, not a refused post.
        EXPECT_TRUE(taken) << channel << " " << version;
    }
};

TEST_F(ReleaseCheck, OnlyANewerReleaseIsAnswered) {
    // The cases are written for this version.
    ASSERT_EQ(commands::settings::current_version(), "0.6.2");
    EXPECT_EQ(f.ok("check_release_announcement", {{"channel", "stable"}}), nullptr);
    struct Case {
        const char* version;
        bool answered;
    };
    const Case cases[] = {
        {"0.6.2", false}, {"0.6.1", false}, {"0.6.2-beta", false}, {"0.5.9", false},
        {"0.6.3", true},  {"0.7.0-beta", true}, {"1.0", true},    {"0.6.2.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        announce("stable", c.version);
        const Json answer = f.ok("check_release_announcement", {{"channel", "stable"}});
        if (!c.answered) {
            EXPECT_EQ(answer, nullptr);
            continue;
        }
        const auto stored = f.ok("get_setting", {{"key", "announcement:release:stable"}});
        ASSERT_TRUE(stored.is_string());
        const Json record = Json::parse(stored.get<std::string>());
        EXPECT_EQ(answer.dump(), Json({{"channel", "stable"},
                                       {"version", c.version},
                                       {"title", "New"},
                                       {"body", std::string("Notes for ") + c.version},
                                       {"downloadUrl", std::string("https://example.invalid/") + c.version},
                                       {"timestampMs", record["content"]["timestamp_ms"]},
                                       {"isNewerThanCurrent", true}})
                                     .dump());
    }
    // A stored text that is not an announcement is none.
    f.ok("set_setting", {{"key", "announcement:release:stable"}, {"value", "{\"post_id\":"}});
    EXPECT_EQ(f.ok("check_release_announcement", {{"channel", "stable"}}), nullptr);
}

TEST_F(ReleaseCheck, EachChannelSeesItsOwnReleasesAlone) {
    announce("stable", "0.7.0", "Stable");
    EXPECT_EQ(f.ok("check_release_announcement", {{"channel", "beta"}}), nullptr);
    announce("beta", "0.8.0-beta", "Beta");
    const Json stable = f.ok("check_release_announcement", {{"channel", "stable"}});
    const Json beta = f.ok("check_release_announcement", {{"channel", "beta"}});
    EXPECT_EQ(stable["version"], "0.7.0");
    EXPECT_EQ(stable["title"], "Stable");
    EXPECT_EQ(beta["version"], "0.8.0-beta");
    EXPECT_EQ(beta["channel"], "beta");
    EXPECT_EQ(f.ok("check_release_announcement", {{"channel", "Stable"}}), nullptr);
    EXPECT_EQ(f.ok("check_release_announcement", {{"channel", "nightly"}}), nullptr);
}

}  // namespace
}  // namespace nimbrel::desktop::testing

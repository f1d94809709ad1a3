// Announcements: only the trusted author, only strictly newer ones replace the
// kept announcement of a key, and the release lookup per channel.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "nimbrel/announcement/announcement.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel {
namespace {

using announcement::AnnouncementContent;
using announcement::ReleaseAnnouncement;
using post_testing::Key;
using post_testing::make_key;

// Announcements are applied only under this intent; a test below shows that a missing or default
// one has no effect.
const types::VisibilityIntent kIntent{types::VisibilityIntent::Announcement{}};

// A post signed by `k` with a chosen time (the builder takes the clock's).
types::Post signed_at(const Key& k, std::string category, std::uint64_t ts, std::optional<ReleaseAnnouncement> rel,
                      std::string title = "t") {
    AnnouncementContent c;
    c.category = std::move(category);
    c.title = std::move(title);
    c.body = "b";
    c.timestamp_ms = ts;
    c.release = rel;
    std::optional<crypto::ReleaseFields> f;
    // The signature also covers the release fields, so they are copied from the same release that
    // goes into the content. Without a release, the optional stays empty.
    if (c.release) f = crypto::ReleaseFields{c.release->channel, c.release->version, c.release->download_url};
    // Signing comes after every other field is set and before the content is written out, since
    // the JSON must carry the finished signature. The same time goes into the content, the
    // signature and the post.
    c.signature = crypto::sign_announcement(k.seed, c.category, c.title, c.body, ts, f);
    return types::Post{k.id, json::write(c), {}, ts};
}

class Announcements : public ::testing::Test {
protected:
    void SetUp() override {
        storage = db.open();
        // The setting makes a freshly generated key the trusted author, because the tests need its
        // seed to sign announcements that are accepted.
        storage->set_setting(announcement::kAuthorSettingKey, types::id_to_hex(author.id));
    }
    // Declared before the storage so that it is destroyed after it: members go in reverse order,
    // and the database is closed before its temporary place goes away.
    storage::testing::TempDb db;
    std::unique_ptr<storage::Storage> storage;
    Key author = make_key();
};

TEST_F(Announcements, AuthorComesFromTheSettingWithTheBuiltInDefault) {
    storage::testing::TempDb fresh;
    auto s = fresh.open();
    EXPECT_EQ(announcement::trusted_author(*s), announcement::default_author());
    EXPECT_EQ(types::id_to_hex(announcement::default_author()), announcement::kDefaultAuthorHex);
    // A value that cannot be read as an id falls back to the default, just as a missing setting
    // does.
    s->set_setting(announcement::kAuthorSettingKey, "not hex");
    EXPECT_EQ(announcement::trusted_author(*s), announcement::default_author());
    EXPECT_EQ(announcement::trusted_author(*storage), author.id);
}

TEST_F(Announcements, ForeignAuthorIsRefusedBeforeTheContentIsRead) {
    auto stranger = make_key();
    types::Post p = signed_at(stranger, "release", 5, std::nullopt);
    // This content could not be parsed, so getting the author error instead of a content error
    // shows that the author is compared first.
    p.content = "garbage";
    try {
        announcement::apply_announcement_if_applicable(*storage, p, kIntent);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "announcement author is not the bootstrap anchor");
    }
    // Signed by another key but claiming the trusted author.
    types::Post forged = signed_at(stranger, "news", 5, std::nullopt);
    forged.author = author.id;
    EXPECT_THROW(
        {
            try {
                announcement::verify_announcement_post(*storage, forged);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "invalid announcement signature");
                // Rethrown so that EXPECT_THROW also fails the test when nothing is thrown at all.
                throw;
            }
        },
        Error);
    // Valid JSON from the right author, but without the required fields. Only the start of the
    // error text is compared, as the rest depends on the reader's details.
    types::Post bad{author.id, "{}", {}, 1};
    try {
        announcement::verify_announcement_post(*storage, bad);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("announcement content is not a valid AnnouncementContent: ", 0), 0u);
    }
    // The forged news post went through verification only, which stores nothing.
    EXPECT_FALSE(storage->get_setting("announcement:news"));
}

TEST_F(Announcements, OnlyAStrictlyNewerOneReplacesTheKept) {
    ReleaseAnnouncement stable{"stable", "1.0", "https://example.invalid/1"};
    auto first = signed_at(author, "release", 100, stable, "first");
    auto same_time = signed_at(author, "release", 100, stable, "second");
    auto older = signed_at(author, "release", 50, stable, "older");
    auto newer = signed_at(author, "release", 200, stable, "newer");

    // Wrong or missing intent does nothing.
    announcement::apply_announcement_if_applicable(*storage, first, std::nullopt);
    announcement::apply_announcement_if_applicable(*storage, first, types::VisibilityIntent{});
    EXPECT_FALSE(announcement::latest_release(*storage, "stable"));

    struct Step { const types::Post* post; const char* kept_title; std::uint64_t kept_ts; };
    // The order matters, as each step meets what the earlier ones left behind. The second post has
    // the same time, 100, and does not replace the first; 50 loses as well, and only 200 takes
    // over both the content and the stored time.
    const Step steps[] = {{&first, "first", 100}, {&same_time, "first", 100}, {&older, "first", 100},
                          {&newer, "newer", 200}};
    for (const auto& s : steps) {
        announcement::apply_announcement_if_applicable(*storage, *s.post, kIntent);
        auto kept = announcement::latest_release(*storage, "stable");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->content.title, s.kept_title);
        EXPECT_EQ(*storage->get_setting("announcement:release:stable:ts"), std::to_string(s.kept_ts));
    }
    EXPECT_EQ(announcement::latest_release(*storage, "stable")->post_id, content::compute_post_id(newer));
}

// A release with a channel is kept under announcement:release:<channel>, one without under
// announcement:release, and the time sits beside it with :ts added. The channel-less release at 12
// is the newest of the three, yet leaves stable and beta alone because times are compared per key.
TEST_F(Announcements, KeysPerCategoryAndChannel) {
    announcement::apply_announcement_if_applicable(
        *storage, signed_at(author, "release", 10, ReleaseAnnouncement{"stable", "1", "u"}), kIntent);
    announcement::apply_announcement_if_applicable(
        *storage, signed_at(author, "release", 11, ReleaseAnnouncement{"beta", "2", "u"}), kIntent);
    announcement::apply_announcement_if_applicable(*storage, signed_at(author, "release", 12, std::nullopt), kIntent);
    EXPECT_EQ(announcement::latest_release(*storage, "stable")->content.release->version, "1");
    EXPECT_EQ(announcement::latest_release(*storage, "beta")->content.release->version, "2");
    EXPECT_TRUE(storage->get_setting("announcement:release"));
    EXPECT_EQ(*storage->get_setting("announcement:release:ts"), "12");
    EXPECT_FALSE(announcement::latest_release(*storage, "nightly"));
}

TEST_F(Announcements, UnreadableStoredTimeCountsAsNone) {
    // Each pass overwrites the time, so the 3 stored by the previous pass does not block the next.
    // The long number is 2^64, one more than 64 bits can hold. Had it been clamped to the maximum,
    // or -5 wrapped to a huge value, the announcement at time 3 would have lost.
    for (const char* stored : {"abc", "-5", "", "18446744073709551616", "1 "}) {
        storage->set_setting("announcement:news:ts", stored);
        announcement::apply_announcement_if_applicable(*storage, signed_at(author, "news", 3, std::nullopt), kIntent);
        EXPECT_EQ(*storage->get_setting("announcement:news:ts"), "3") << stored;
    }
    // A leading plus sign is readable: the text counts as 9, so time 4 is older and the stored
    // text stays exactly as it was.
    storage->set_setting("announcement:news:ts", "+9");
    announcement::apply_announcement_if_applicable(*storage, signed_at(author, "news", 4, std::nullopt), kIntent);
    EXPECT_EQ(*storage->get_setting("announcement:news:ts"), "+9");
}

TEST_F(Announcements, UnreadableStoredReleaseIsNone) {
    // A damaged entry must read as no release and not throw to the caller.
    storage->set_setting("announcement:release:stable", "{not json");
    EXPECT_FALSE(announcement::latest_release(*storage, "stable"));
}

}  // namespace
}  // namespace nimbrel

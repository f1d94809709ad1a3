// Profile posts: the written form, reading without a bio, and refusing a
// signature by another key than the post's author.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel {
namespace {

using post_testing::make_key;

TEST(ProfilePost, BuiltPostVerifiesAndCarriesNullAvatar) {
    auto k = make_key();
    auto post = profile::build_profile_post(k.id, k.seed, "Ann", "hello", std::nullopt);
    // rfind with position 0 can match only at the start, so this is a prefix check. It pins the
    // key order and the explicit null, and stops before the timestamp's digits, which the test
    // does not choose.
    EXPECT_EQ(post.content.rfind(R"({"display_name":"Ann","bio":"hello","avatar_cid":null,"timestamp_ms":)", 0), 0u);
    auto c = profile::verify_profile_post(post);
    EXPECT_EQ(c.timestamp_ms, post.timestamp_ms);
    EXPECT_FALSE(c.avatar_cid);
    EXPECT_EQ(profile::profile_post_id(post), content::compute_post_id(post));

    // One non-zero byte makes this id differ from a default-constructed one, so an avatar lost on
    // the way would show.
    types::BlobId avatar{};
    avatar[3] = 9;
    auto with_avatar = profile::build_profile_post(k.id, k.seed, "Ann", "", avatar);
    EXPECT_EQ(profile::verify_profile_post(with_avatar).avatar_cid, avatar);
}

TEST(ProfilePost, MissingBioReadsEmptyAndVerifies) {
    auto k = make_key();
    // Signed over an empty bio, while the JSON below has no bio key: verification passes only if
    // the missing key is read as "". The reordered keys and the unknown one must not disturb it
    // either.
    auto sig = crypto::sign_profile(k.seed, "Bo", "", std::nullopt, 42);
    types::Post post{k.id,
                     R"({"timestamp_ms":42,"display_name":"Bo","unknown":1,"signature":)" + json::write(sig) + "}",
                     {}, 42};
    auto c = profile::verify_profile_post(post);
    EXPECT_EQ(c.bio, "");
    EXPECT_EQ(c.display_name, "Bo");
}

TEST(ProfilePost, RefusalTexts) {
    auto k = make_key();
    auto other = make_key();
    // Correctly signed by the other key; only the author is swapped afterwards, so the signature
    // no longer matches the post's author.
    auto foreign = profile::build_profile_post(other.id, other.seed, "X", "y", std::nullopt);
    foreign.author = k.id;
    auto short_sig = profile::build_profile_post(k.id, k.seed, "X", "y", std::nullopt);
    auto c = json::read<profile::ProfilePostContent>(short_sig.content);
    // An Ed25519 signature has 64 bytes; cut to 10, it still decodes as JSON and must fail at
    // verification.
    c.signature.resize(10);
    short_sig.content = json::write(c);
    for (const auto& p : {foreign, short_sig}) {
        try {
            profile::verify_profile_post(p);
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid profile-post signature");
        }
    }
    // Empty text, a missing display_name and a duplicate one. The last two also carry an empty
    // signature, yet the decoding error is the one expected.
    for (const char* bad : {"", R"({"bio":"x","timestamp_ms":1,"signature":[]})",
                            R"({"display_name":"a","display_name":"b","timestamp_ms":1,"signature":[]})"}) {
        try {
            profile::verify_profile_post(types::Post{k.id, bad, {}, 1});
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("profile post content is not a valid ProfilePostContent: ", 0), 0u)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace nimbrel

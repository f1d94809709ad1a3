// Share links: the form of a public post's link, and null for every post
// that is not stored or not public.
#include <gtest/gtest.h>

#include "nimbrel/node/share_link.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

// Stores four kinds of post by one author, asks generate_share_link about each by hex id, and
// compares the answers with a link rebuilt here from the base address, the post id and the author
// id.
TEST(ShareLink, APublicPostsLinkAndNullForTheRest) {
    CommandFixture f;
    const Author author = make_author();
    const auto pub = store_public(f, author.id, 10, "public");
    // A post with the profile intent is public as well, so it must get a link of the same form.
    const auto special = store_public(f, author.id, 11, "profile", intent_of(VisibilityIntent::Profile{}));
    const auto enc = store_encrypted(f, author, 12, "x", {f.node()->default_posting_id});
    const auto circle = store_group_post(f, author.id, make_group(), 13, "c");
    const std::string base(node::share_base_address());
    ASSERT_TRUE(base.starts_with("https://"));
    ASSERT_FALSE(base.ends_with("/"));

    // Upper-case digits are accepted on the way in, but the link carries the lower case that hex()
    // writes.
    std::string upper = hex(pub.id);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json link = f.ok("generate_share_link", {{"postIdHex", upper}});
    EXPECT_EQ(link, base + "/p/" + hex(pub.id) + "/" + hex(author.id));
    // 132 is "/p/" (3) plus 64 digits of post id, one slash and 64 digits of author id.
    EXPECT_EQ(link.get<std::string>().size(), base.size() + 132);
    EXPECT_EQ(f.ok("generate_share_link", {{"postIdHex", hex(pub.id)}}), link);
    EXPECT_EQ(f.ok("generate_share_link", {{"postIdHex", hex(special.id)}}),
              base + "/p/" + hex(special.id) + "/" + hex(author.id));
    // Our own public post carries the persona that wrote it.
    const Json own = f.ok("create_post", {{"content", "mine"}});
    EXPECT_EQ(f.ok("generate_share_link", {{"postIdHex", own["id"]}}),
              base + "/p/" + own["id"].get<std::string>() + "/" + hex(f.node()->default_posting_id));
    // Encrypted, circle and unknown ids alike answer a successful null, so a caller cannot tell
    // them apart by an error.
    for (const auto& id : {enc.id, circle.id, random_id()}) {
        EXPECT_EQ(f.ok("generate_share_link", {{"postIdHex", hex(id)}}), nullptr);
    }
    // 66 digits decode to 33 bytes and fail on length; three digits fail in the hex decoding.
    EXPECT_EQ(f.error("generate_share_link", {{"postIdHex", std::string(66, 'a')}}), "expected 32 bytes, got 33");
    EXPECT_EQ(f.error("generate_share_link", {{"postIdHex", "abc"}}), "Odd number of digits");
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts

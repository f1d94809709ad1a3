// Public and circle profiles: defaults of the reader, the broadcast copy and
// the archive's sorted value form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/error.hpp"

#include "record_test_helpers.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;
using namespace nimbrel::types::record_testing;

// Gives each field a value other than its default, so a field lost on the way cannot pass for a
// correct one. That is why public_visible is false here: the reader fills in true when the key is
// absent.
PublicProfile full_profile() {
    PublicProfile p;
    p.node_id = id_of(1);
    p.display_name = "Ann";
    p.bio = "about";
    p.updated_at = 42;
    p.anchors = {id_of(2)};
    p.recent_peers = {id_of(3), id_of(4)};
    p.preferred_peers = {id_of(5)};
    p.public_visible = false;
    p.avatar_cid = id_of(6);
    return p;
}

// Only the id, the name and the update time are required. A text without the other keys still
// reads, and writing it again spells all nine out, with null for the avatar.
TEST(PublicProfile, MinimalObjectReadsWithDefaults) {
    PublicProfile p = json::read<PublicProfile>(R"({"node_id":)" + arr(1) + R"(,"display_name":"A","updated_at":3})");
    EXPECT_EQ(p.bio, "");
    EXPECT_TRUE(p.anchors.empty() && p.recent_peers.empty() && p.preferred_peers.empty());
    EXPECT_TRUE(p.public_visible);
    EXPECT_FALSE(p.avatar_cid);
    EXPECT_EQ(json::write(p), R"({"node_id":)" + arr(1) +
                                  R"(,"display_name":"A","bio":"","updated_at":3,"anchors":[],"recent_peers":[],"preferred_peers":[],"public_visible":true,"avatar_cid":null})");
    // An explicit false must win over the default of true; otherwise a hidden profile would turn
    // visible after a read.
    EXPECT_FALSE(json::read<PublicProfile>(R"({"node_id":)" + arr(1) + R"(,"display_name":"A","updated_at":3,"public_visible":false})").public_visible);
}

TEST(PublicProfile, ArrayFormAndErrors) {
    PublicProfile p = full_profile();
    std::string nine = "[" + arr(1) + R"(,"Ann","about",42,[)" + arr(2) + "],[" + arr(3) + "," + arr(4) + "],[" + arr(5) + "],false," + arr(6) + "]";
    EXPECT_EQ(json::read<PublicProfile>(nine), p);
    // The array form may stop after updated_at, the fourth element, because the five that follow
    // have defaults. With three elements the required time is missing, so the next check fails
    // with length 3.
    PublicProfile four = json::read<PublicProfile>("[" + arr(1) + R"(,"Ann","about",42])");
    EXPECT_TRUE(four.public_visible);
    EXPECT_FALSE(four.avatar_cid);
    EXPECT_EQ(error_of<PublicProfile>("[" + arr(1) + R"(,"Ann","about"])"),
              "invalid length 3, expected struct PublicProfile with 9 elements at line 1 column 81");
    EXPECT_EQ(error_of<PublicProfile>("[" + arr(1) + "]"), "invalid length 1, expected struct PublicProfile with 9 elements at line 1 column 67");
    EXPECT_EQ(error_of<PublicProfile>("[]"), "invalid length 0, expected struct PublicProfile with 9 elements at line 1 column 2");
    EXPECT_EQ(error_of<PublicProfile>(R"({"node_id":)" + arr(1) + "}"), "missing field `display_name` at line 1 column 77");
    // The bio stands between the name and the time but has a default, so the error moves on to
    // updated_at. Column 95 is the closing brace: 11 + 65 + 18 + 1.
    EXPECT_EQ(error_of<PublicProfile>(R"({"node_id":)" + arr(1) + R"(,"display_name":""})"), "missing field `updated_at` at line 1 column 95");
    EXPECT_EQ(json::read<PublicProfile>(json::write(p)), p);
}

// Name, bio and avatar are emptied, while id, time, peer lists and visibility are carried over.
// The visibility stays false, which shows that it is copied and not reset to its default of true.
TEST(PublicProfile, SanitizedCopyDropsNameBioAndAvatar) {
    PublicProfile p = full_profile();
    PublicProfile s = sanitized_for_network_broadcast(p);
    EXPECT_EQ(s.display_name, "");
    EXPECT_EQ(s.bio, "");
    EXPECT_FALSE(s.avatar_cid);
    EXPECT_EQ(s.node_id, p.node_id);
    EXPECT_EQ(s.updated_at, p.updated_at);
    EXPECT_EQ(s.anchors, p.anchors);
    EXPECT_EQ(s.recent_peers, p.recent_peers);
    EXPECT_EQ(s.preferred_peers, p.preferred_peers);
    EXPECT_FALSE(s.public_visible);
    // The argument must stay untouched, so it is compared with a newly built profile. Applying the
    // function to its own result changes nothing more.
    EXPECT_EQ(p, full_profile());
    EXPECT_EQ(sanitized_for_network_broadcast(s), s);
}

// The value form orders its keys by name rather than by field, so its text differs from the
// written record, yet the reader accepts it.
TEST(PublicProfile, ValueFormHasSortedKeysAndReadsBack) {
    PublicProfile p = full_profile();
    nlohmann::json v = to_json_value(p);
    std::string printed = v.dump(2);
    std::vector<std::size_t> at;
    for (const char* key : {"anchors", "avatar_cid", "bio", "display_name", "node_id", "preferred_peers",
                            "public_visible", "recent_peers", "updated_at"})
        at.push_back(printed.find(std::string("\"") + key + "\""));
    // Compares the positions at which the quoted keys were found. An absent key gives npos, the
    // largest position, which breaks the order if another key follows it.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_EQ(json::read<PublicProfile>(printed), p);
    PublicProfile none;
    EXPECT_TRUE(to_json_value(none)["avatar_cid"].is_null());
}

// The avatar may be left out when the record is an object, but bio is required here, unlike in the
// public profile. The array form has no such leniency: four elements fail at the avatar with
// length 4, and a null in its place moves the failure to updated_at with length 5.
TEST(CircleProfile, FormsAndErrors) {
    CircleProfile c{id_of(1), "close", "Ann", "bio", std::nullopt, 7};
    std::string text = R"({"author":)" + arr(1) + R"(,"circle_name":"close","display_name":"Ann","bio":"bio","avatar_cid":null,"updated_at":7})";
    EXPECT_EQ(json::write(c), text);
    EXPECT_EQ(json::read<CircleProfile>(R"({"author":)" + arr(1) + R"(,"circle_name":"close","display_name":"Ann","bio":"bio","updated_at":7})"), c);
    EXPECT_EQ(error_of<CircleProfile>(R"({"author":)" + arr(1) + R"(,"circle_name":"close","display_name":"Ann","updated_at":7})"),
              "missing field `bio` at line 1 column 134");
    EXPECT_EQ(error_of<CircleProfile>("[" + arr(1) + R"(,"close","Ann","bio",null])"),
              "invalid length 5, expected struct CircleProfile with 6 elements at line 1 column 92");
    EXPECT_EQ(error_of<CircleProfile>("[" + arr(1) + R"(,"close","Ann","bio"])"),
              "invalid length 4, expected struct CircleProfile with 6 elements at line 1 column 87");
    c.avatar_cid = id_of(9);
    EXPECT_EQ(json::read<CircleProfile>(json::write(c)), c);
}

}  // namespace

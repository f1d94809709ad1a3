// The bytes of every result record: keys in the page's order, written out
// here by hand, every key present (null for an absent value), whole numbers
// exact to 2^64 - 1, ids in lowercase hexadecimal, records inside records,
// and text that is not UTF-8 mended rather than refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "records/all.hpp"

namespace nimbrel::desktop::records {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// "@" stands for an id of 64 zeros.
std::string expand(std::string text) {
    std::string out;
    for (char c : text) out += c == '@' ? std::string(64, '0') : std::string(1, c);
    return out;
}

template <Record T>
std::string bytes(const T& value) {
    return write(value).dump();
}

struct Written {
    std::string record;
    std::string written;
    std::string expected;
};

// The bytes of the record's default value beside what the page expects.
template <Record T>
Written of(const char* expected) {
    return {std::string(record_name<T>()), bytes(T{}), expand(expected)};
}

TEST(Records, EveryRecordWritesEveryKeyInThePagesOrder) {
    // Default values: empty texts and lists, zeros, false, and null for
    // every absent optional value.
    const Written cases[] = {
        of<PostDto>(R"({"id":"@","author":"@","authorName":null,"content":"","timestampMs":0,"isMe":false,)"
                    R"("visibility":"","intentKind":"","decryptedContent":null,"attachments":[],"recipients":[],)"
                    R"("reactionCounts":[],"commentCount":0,"asPersona":null})"),
        of<AttachmentDto>(R"({"cid":"@","mimeType":"","sizeBytes":0})"),
        of<ReactionCountDto>(R"({"emoji":"","count":0,"reactedByMe":false})"),
        of<FeedPageDto>(R"({"posts":[],"hasMore":false,"oldestMs":null,"oldestId":null})"),
        of<ReactionDto>(R"({"reactor":"@","emoji":"","postId":"@","timestampMs":0,"encryptedPayload":null})"),
        of<CommentDto>(R"({"author":"@","authorName":null,"postId":"@","content":"","timestampMs":0})"),
        of<CommentPolicyDto>(
            R"({"allowComments":"public","allowReacts":"both","moderation":"authorblocklist","blocklist":[]})"),
        of<ReceiptSlotDto>(R"({"slotIndex":0,"nodeId":null,"state":"","timestampMs":0,"emoji":null})"),
        of<CommentSlotDto>(R"({"slotIndex":0,"author":"@","authorName":null,"timestampMs":0,"content":""})"),
        of<PeerDto>(R"({"nodeId":"@","displayName":null,"addresses":[],"introducedBy":null,"isAnchor":false,)"
                    R"("lastSeen":0,"reach":"","isOnline":false,"lastActivityMs":0})"),
        of<SuggestedPeerDto>(
            R"({"nodeId":"@","displayName":null,"addresses":[],"introducedByName":null,"isAnchor":false})"),
        of<CircleDto>(R"({"name":"","members":[],"createdAt":0})"),
        of<ConnectionDto>(R"({"nodeId":"@","displayName":null,"slotKind":"Wide","connectedAt":0})"),
        of<KnownAnchorDto>(R"({"nodeId":"@","displayName":null,"addresses":[]})"),
        of<WormResultDto>(R"({"nodeId":"@","addresses":[],"reporter":"@","freshnessMs":0,"foundVia":null})"),
        of<SocialRouteDto>(R"({"nodeId":"@","displayName":null,"addresses":[],"peerCount":0,"relation":"follow",)"
                           R"("status":"disconnected","lastConnectedMs":0,"lastSeenMs":0,"reachMethod":"direct"})"),
        of<AddressInfoDto>(R"({"addr":"","family":"","status":""})"),
        of<OurInfoDto>(R"({"nodeId":"@","addresses":[],"natType":"unknown","deviceRole":"Intermittent",)"
                       R"("upnp":false,"httpCapable":false,"httpAddr":null})"),
        of<NodeInfoDto>(R"({"nodeId":"@","connectString":"","displayName":null,"hasProfile":false,)"
                        R"("duplicateDetected":false,"anchors":[]})"),
        of<ProfileDto>(R"({"nodeId":"@","displayName":"","bio":"","anchors":[]})"),
        of<IdentityInfoDto>(R"({"nodeId":"@","displayName":"","createdAt":0,"lastUsedAt":0,"isActive":false})"),
        of<PostingIdentityDto>(R"({"nodeId":"@","displayName":"","createdAt":0,"isDefault":false})"),
        of<ActivityEventDto>(
            R"({"timestampMs":0,"level":"info","category":"connection","message":"","peerId":null})"),
        of<ActivityLogDto>(R"({"events":[],"rebalanceLastMs":0,"rebalanceIntervalSecs":0,)"
                           R"("anchorRegisterLastMs":0,"anchorRegisterIntervalSecs":0})"),
        of<ReleaseAnnouncementDto>(R"({"channel":"","version":"","title":"","body":"","downloadUrl":"",)"
                                   R"("timestampMs":0,"isNewerThanCurrent":false})"),
        of<RedundancyInfoDto>(R"({"total":0,"zeroReplicas":0,"oneReplica":0,"twoPlusReplicas":0})"),
        of<StatsDto>(R"({"postCount":0,"peerCount":0,"followCount":0})"),
        of<BadgeCountsDto>(
            R"({"newFeed":0,"newEngagement":0,"unreadMessages":0,"newReacts":0,"newComments":0})"),
        of<NetworkSummaryDto>(R"({"preferredCount":0,"localCount":0,"wideCount":0,"totalConnections":0,)"
                              R"("n2Distinct":0,"n3Distinct":0,"hasPublicV6":false,"hasPublicV4":false,)"
                              R"("hasUpnp":false})"),
        of<CacheStatsDto>(R"({"usedBytes":0,"maxBytes":0,"blobCount":0})"),
    };
    ASSERT_EQ(std::size(cases), 30u);
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.record;
}

TEST(Records, ObjectsWithoutARecordNameHaveAlphabeticalKeys) {
    EXPECT_EQ(bytes(DisplayResolution{}), R"({"avatarCid":null,"bio":"","displayName":""})");
    EXPECT_EQ(bytes(SeenEngagement{kMax32, 3}), R"({"seenCommentCount":4294967295,"seenReactCount":3})");
    CircleProfileObject profile;
    profile.avatar_cid = types::BlobId{};
    profile.avatar_cid->back() = 0xAB;
    profile.updated_at = kMax64;
    EXPECT_EQ(bytes(profile), R"({"avatarCid":")" + std::string(62, '0') +
                                  R"(ab","bio":"","circleName":"","displayName":"","updatedAt":18446744073709551615})");
    EXPECT_FALSE(is_named_record<DisplayResolution>());
    EXPECT_TRUE(is_named_record<PostDto>());
}

TEST(Records, FilledValuesAreExactAndRecordsNestInRecords) {
    types::Id32 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 + i % 16);
    const std::string hex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

    PostDto post;
    post.id = id;
    post.author = id;
    post.author_name = "Ann";
    post.content = "a \"quoted\"\nline";
    post.timestamp_ms = kMax64;
    post.is_me = true;
    post.visibility = "encrypted-for-me";
    post.intent_kind = "direct";
    post.decrypted_content = "hi";
    post.attachments = {AttachmentDto{id, "image/png", kMax64}};
    post.recipients = {id, types::NodeId{}};
    post.reaction_counts = {ReactionCountDto{"👍", 2, true}};
    post.comment_count = 1;
    post.as_persona = "Work";
    FeedPageDto page{{post}, true, kMax64, id};
    EXPECT_EQ(bytes(page),
              R"({"posts":[{"id":")" + hex + R"(","author":")" + hex +
                  R"(","authorName":"Ann","content":"a \"quoted\"\nline","timestampMs":18446744073709551615,)"
                  R"("isMe":true,"visibility":"encrypted-for-me","intentKind":"direct","decryptedContent":"hi",)"
                  R"("attachments":[{"cid":")" + hex +
                  R"(","mimeType":"image/png","sizeBytes":18446744073709551615}],"recipients":[")" + hex +
                  R"(",")" + std::string(64, '0') +
                  R"("],"reactionCounts":[{"emoji":"👍","count":2,"reactedByMe":true}],"commentCount":1,)"
                  R"("asPersona":"Work"}],"hasMore":true,"oldestMs":18446744073709551615,"oldestId":")" + hex +
                  R"("})");

    OurInfoDto info;
    info.node_id = id;
    info.addresses = {AddressInfoDto{"[::1]:4433", "IPv6", "External · easy punch"}};
    info.nat_type = types::NatType::Easy;
    info.device_role = types::DeviceRole::Persistent;
    info.http_addr = "127.0.0.1:80";
    EXPECT_EQ(bytes(info), R"({"nodeId":")" + hex +
                               R"(","addresses":[{"addr":"[::1]:4433","family":"IPv6","status":"External · easy punch"}],)"
                               R"("natType":"easy","deviceRole":"Persistent","upnp":false,"httpCapable":false,)"
                               R"("httpAddr":"127.0.0.1:80"})");

    ActivityLogDto log{{ActivityEventDto{5, activity::ActivityLevel::Warn, activity::ActivityCategory::Relay, "m", id}},
                       1, 600, 2, 600};
    EXPECT_EQ(bytes(log), R"({"events":[{"timestampMs":5,"level":"warn","category":"relay","message":"m","peerId":")" +
                              hex +
                              R"("}],"rebalanceLastMs":1,"rebalanceIntervalSecs":600,"anchorRegisterLastMs":2,)"
                              R"("anchorRegisterIntervalSecs":600})");
    ReceiptSlotDto slot{kMax32, id, "reacted", kMax64, "🎉"};
    EXPECT_EQ(bytes(slot), R"({"slotIndex":4294967295,"nodeId":")" + hex +
                               R"(","state":"reacted","timestampMs":18446744073709551615,"emoji":"🎉"})");
    // A list of records as a whole answer.
    EXPECT_EQ(write(std::vector<StatsDto>{{1, 2, 3}, {kMax64, 0, 0}}).dump(),
              R"([{"postCount":1,"peerCount":2,"followCount":3},{"postCount":18446744073709551615,"peerCount":0,"followCount":0}])");
    EXPECT_EQ(write(std::optional<StatsDto>{}).dump(), "null");
}

TEST(Records, EnumerationsAreWrittenInThePagesWords) {
    using types::CommentPermission;
    using types::ModerationMode;
    using types::ReactPermission;
    struct Case {
        CommentPolicyDto policy;
        const char* expected;
    };
    const Case cases[] = {
        {{CommentPermission::FollowersOnly, ReactPermission::Private, ModerationMode::FollowersOnly, {}},
         R"({"allowComments":"followersonly","allowReacts":"private","moderation":"followersonly","blocklist":[]})"},
        {{CommentPermission::None, ReactPermission::None, ModerationMode::AuthorBlocklist, {types::NodeId{}}},
         R"({"allowComments":"none","allowReacts":"none","moderation":"authorblocklist","blocklist":["@"]})"},
        {{CommentPermission::Public, ReactPermission::Public, ModerationMode::AuthorBlocklist, {}},
         R"({"allowComments":"public","allowReacts":"public","moderation":"authorblocklist","blocklist":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes(c.policy), expand(c.expected));

    ConnectionDto connection;
    for (auto [kind, word] : {std::pair{types::PeerSlotKind::Preferred, "Preferred"},
                              std::pair{types::PeerSlotKind::Local, "Local"}, std::pair{types::PeerSlotKind::Wide, "Wide"}}) {
        connection.slot_kind = kind;
        EXPECT_EQ(write(connection)["slotKind"], word);
    }
    SocialRouteDto route;
    route.status = types::SocialStatus::Online;
    route.reach_method = types::ReachMethod::Inbound;
    EXPECT_EQ(write(route)["status"], "online");
    EXPECT_EQ(write(route)["reachMethod"], "inbound");
}

TEST(Records, TextThatIsNotUtf8IsMendedNeverRefused) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"cut \xE2\x82", "cut " + fffd + fffd},
        {"\xC0\xAF", fffd + fffd},              // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},   // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;

    CommentDto comment;
    comment.content = "broken \xFF text";
    comment.author_name = "\xC3";
    const std::string written = bytes(comment);  // dump() refuses invalid UTF-8: this must not throw
    EXPECT_NE(written.find("broken \xEF\xBF\xBD text"), std::string::npos);
    EXPECT_NE(written.find(R"("authorName":")" + fffd + "\""), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::desktop::records

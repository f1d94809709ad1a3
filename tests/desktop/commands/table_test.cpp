// The command table pinned to the page's contract: every name, injected
// value, argument key, type and optional flag, result and run mode, written
// out here by hand so that a renamed key or a changed type fails.
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::desktop::commands {
namespace {

// name | injected | arguments | result [| inline]; "?" marks an optional argument.
const char* const kContract[] = {
    "create_post | state:node | content text, visibility text?, circleName text?, recipientHex text?, postingIdHex text? | PostDto",
    "create_post_with_files | state:node | content text, visibility text?, circleName text?, recipientHex text?, files list of text pairs, postingIdHex text? | PostDto",
    "create_post_as | state:node | postingIdHex text, content text, visibility text?, circleName text?, recipientHex text? | PostDto",
    "list_posting_identities | state:node |  | list of PostingIdentityDto",
    "create_posting_identity | state:node | displayName text | PostingIdentityDto",
    "delete_posting_identity | state:node | nodeIdHex text | null",
    "set_default_posting_identity | state:node | nodeIdHex text | null",
    "get_blob | state:node | cidHex text, postIdHex text? | text",
    "get_blob_path | state:node | cidHex text, postIdHex text? | text or null",
    "save_blob | state:node | cidHex text, postIdHex text?, filename text | text",
    "save_and_open_blob | state:node | cidHex text, postIdHex text?, filename text | text",
    "get_feed | state:node |  | list of PostDto",
    "get_feed_page | state:node | beforeMs u64?, limit u64?, beforeId text? | FeedPageDto",
    "get_all_posts_page | state:node | beforeMs u64?, limit u64?, beforeId text? | FeedPageDto",
    "get_all_posts | state:node |  | list of PostDto",
    "delete_post | state:node | postIdHex text | null",
    "generate_share_link | state:node | postIdHex text | text or null",
    "mark_post_seen | state:node | postId text, reactCount u32, commentCount u32 | null",
    "get_seen_engagement | state:node | postId text | object SeenEngagement",
    "get_badge_counts | state:node | lastFeedViewMs u64 | BadgeCountsDto",

    "react_to_post | state:node | postId text, emoji text, private bool | ReactionDto",
    "remove_reaction | state:node | postId text, emoji text | null",
    "get_reactions | state:node | postId text | list of ReactionDto",
    "get_reaction_counts | state:node | postId text | list of ReactionCountDto",
    "comment_on_post | state:node | postId text, content text | CommentDto",
    "edit_comment | state:node | postId text, timestampMs u64, newContent text | null",
    "delete_comment | state:node | postId text, timestampMs u64 | null",
    "get_comments | state:node | postId text | list of CommentDto",
    "get_comment_thread | state:node | postId text | list of CommentDto",
    "set_comment_policy | state:node | postId text, allowComments text, allowReacts text | null",
    "get_comment_policy | state:node | postId text | CommentPolicyDto or null",
    "write_message_receipt | state:node | postId text, receiptState text, emoji text? | null",
    "write_message_comment | state:node | postId text, content text | null",
    "get_message_receipts | state:node | postId text | list of ReceiptSlotDto",
    "get_message_comments | state:node | postId text | list of CommentSlotDto",
    "mark_conversation_read | state:node | partnerId text | null",
    "get_last_read_message | state:node | partnerIdHex text | u64",

    "get_node_info | state:node |  | NodeInfoDto",
    "set_display_name | state:node | name text | ProfileDto",
    "set_profile | state:node | name text, bio text | ProfileDto",
    "set_public_visible | state:node | visible bool | null",
    "get_public_visible | state:node |  | bool",
    "resolve_display | state:node | nodeIdHex text | object DisplayResolution",
    "connect_peer | state:node | connectString text | text",
    "follow_node | state:node | nodeIdHex text | null",
    "unfollow_node | state:node | nodeIdHex text | null",
    "list_follows | state:node |  | list of PeerDto",
    "list_peers | state:node |  | list of PeerDto",
    "suggested_peers | state:node |  | list of SuggestedPeerDto",
    "get_stats | state:node |  | StatsDto",
    "list_circles | state:node |  | list of CircleDto",
    "create_circle | state:node | name text | CircleDto",
    "delete_circle | state:node | name text | null",
    "add_circle_member | state:node | circleName text, nodeIdHex text | null",
    "remove_circle_member | state:node | circleName text, nodeIdHex text | null",
    "revoke_circle_access | state:node | circleName text, nodeIdHex text, mode text? | u64",
    "set_circle_profile | state:node | circleName text, displayName text, bio text, avatarCid text? | object CircleProfileObject",
    "get_circle_profile | state:node | circleName text | object CircleProfileObject or null",
    "delete_circle_profile | state:node | circleName text | null",

    "set_anchors | state:node | anchors list of text | ProfileDto",
    "list_anchor_peers | state:node |  | list of PeerDto",
    "list_known_anchors | state:node |  | list of KnownAnchorDto",
    "list_connections | state:node |  | list of ConnectionDto",
    "worm_lookup | state:node | nodeIdHex text | WormResultDto or null",
    "list_social_routes | state:node |  | list of SocialRouteDto",
    "get_redundancy_info | state:node |  | RedundancyInfoDto",
    "sync_all | state:node |  | text",
    "sync_from_peer | state:node | nodeIdHex text | text",
    "get_network_summary | state:node |  | NetworkSummaryDto",
    "get_our_info | state:node |  | OurInfoDto",
    "get_activity_log | state:node |  | ActivityLogDto",
    "trigger_rebalance | state:node |  | text",
    "request_referrals | state:node |  | text",

    "list_identities | state:identities |  | list of IdentityInfoDto",
    "create_identity | state:identities | name text | text",
    "switch_identity | nodeState:node, idState:identities | nodeIdHex text | text",
    "delete_identity | state:identities | nodeIdHex text | text",
    "import_identity_key | state:identities | keyHex text, name text | text",
    "get_active_identity | state:identities |  | IdentityInfoDto or null",
    "export_identity | state:node |  | text",
    "export_data | state:node | scope text, outputDir text | text",
    "import_summary |  | zipPath text | text",
    "import_public_posts | state:node | zipPath text | text",
    "import_as_personas_cmd | state:node | zipPath text | text",
    "import_as_new_identity | state:identities | zipPath text | text",
    "import_merge_with_key | state:node | zipPath text, keyHex text | text",
    "clear_duplicate_flag | state:node |  | null",
    "get_setting | state:node | key text | text or null",
    "set_setting | state:node | key text, value text | null",
    "get_update_channel | state:node |  | text",
    "set_update_channel | state:node | channel text | null",
    "check_release_announcement | state:node | channel text | ReleaseAnnouncementDto or null",
    "get_cache_stats | state:node |  | CacheStatsDto",
    "send_notification |  | title text, body text | null",
    "pick_file | app:shell | title text, filterName text?, filterExt list of text? | text or null",
    "pick_folder | app:shell | title text | text or null",
    "share_file | app:shell | filePath text, mimeType text | text",
    "reset_data | state:node |  | text",
    "open_url_external |  | url text | null | inline",
};

std::string render(const CommandRow& row) {
    std::ostringstream out;
    out << row.name << " | ";
    for (std::size_t i = 0; i < row.injected.size(); ++i) {
        out << (i ? ", " : "") << row.injected[i].name << ":" << inject_name(row.injected[i].kind);
    }
    out << " | ";
    for (std::size_t i = 0; i < row.args.size(); ++i) {
        const auto& a = row.args[i];
        out << (i ? ", " : "") << a.key << " " << type_name(a.type) << (a.optional ? "?" : "");
    }
    out << " | " << describe(row.result);
    if (row.mode == RunMode::inline_call) out << " | inline";
    return out.str();
}

TEST(CommandTable, IsThePagesContractRowForRow) {
    const auto rows = command_table();
    ASSERT_EQ(rows.size(), 99u);
    ASSERT_EQ(std::size(kContract), 99u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(render(rows[i]), kContract[i]) << "row " << i;
}

TEST(CommandTable, NamesAreUniqueSnakeCaseAndFoundExactly) {
    std::set<std::string_view> names;
    for (const auto& row : command_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_GE(row.name.size(), 8u) << row.name;
        EXPECT_LE(row.name.size(), 28u) << row.name;
        for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << row.name;
        EXPECT_EQ(find_row(row.name), &row);
        std::set<std::string> keys;
        for (const auto& a : row.args) EXPECT_TRUE(keys.insert(a.key).second) << row.name << " " << a.key;
    }
    for (const char* near : {"Get_Feed", "get_feed ", "get_fee", "", "create_post\n", "CREATE_POST"}) {
        EXPECT_EQ(find_row(near), nullptr) << near;
    }
}

TEST(CommandTable, OnlyOpenUrlExternalRunsInline) {
    std::vector<std::string_view> inline_rows;
    for (const auto& row : command_table()) {
        if (row.mode == RunMode::inline_call) inline_rows.push_back(row.name);
    }
    EXPECT_EQ(inline_rows, std::vector<std::string_view>{"open_url_external"});
}

}  // namespace
}  // namespace nimbrel::desktop::commands

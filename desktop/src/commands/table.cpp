// The rows of the command table. The keys, types and optional flags are what
// the page sends; changing one breaks the page, and the table's own test pins
// every row.
#include "commands/table.hpp"

#include <algorithm>

namespace nimbrel::desktop::commands {

namespace {

// The third value of a Param is its optional flag. With false, the dispatcher's check_args refuses
// a call whose key is absent or null before the body runs. An empty string is still a string and
// passes, so a body that needs content must look for itself. The key is copied into the Param, so
// it need not outlive this call.
Param text(std::string_view key) { return {std::string(key), ArgType::text, false}; }
// The fourth value marks the argument as secret. The type check is the same as for plain text;
// what changes is that wipe_secret_args finds the value by its key and overwrites it when the
// call's job goes. A key argument declared with text() instead would work the same but stay in
// memory unwiped.
Param secret_text(std::string_view key) { return {std::string(key), ArgType::text, false, true}; }
// An absent key and an explicit null both pass and both reach the body as no value. An empty
// string counts as given, so the two cases stay distinct. A value of another type is refused even
// though the argument is optional.
Param opt_text(std::string_view key) { return {std::string(key), ArgType::text, true}; }
Param u64(std::string_view key) { return {std::string(key), ArgType::u64, false}; }
// Zero is a given value here, not a missing one: only an absent key or null gives the body no
// value.
Param opt_u64(std::string_view key) { return {std::string(key), ArgType::u64, true}; }
// Same check as u64 with a lower ceiling: 4294967295 passes and 4294967296 is refused. That check
// is what makes the later narrowing cast in Args::opt_u32 lossless.
Param u32(std::string_view key) { return {std::string(key), ArgType::u32, false}; }
// Only JSON true and false pass; 0, 1 and the string "true" are refused.
Param boolean(std::string_view key) { return {std::string(key), ArgType::boolean, false}; }
// An empty list passes, but one element that is not a string, null included, fails the whole
// argument.
Param text_list(std::string_view key) { return {std::string(key), ArgType::text_list, false}; }
Param opt_text_list(std::string_view key) { return {std::string(key), ArgType::text_list, true}; }
// Each element must itself be an array of exactly two strings. The reader takes element[0] and
// element[1] without looking again, so it relies on this type having been checked.
Param text_pairs(std::string_view key) { return {std::string(key), ArgType::text_pairs, false}; }

// This and kIdentities share the name "state", so the name alone does not tell which value is
// injected; the kind does. The initialisers are constant expressions, so these values are ready
// even if the table is asked for while other files' globals are still being set up.
const Injected kNode{Inject::node, "state"};
const Injected kIdentities{Inject::identities, "state"};
const Injected kApp{Inject::shell, "app"};

// The scalar kinds leave the record name empty, and describe() ignores it for them. The secret
// flag keeps its default of false.
constexpr Result kNull{ResultKind::null, {}};
constexpr Result kBool{ResultKind::boolean, {}};
constexpr Result kU64{ResultKind::u64, {}};
constexpr Result kText{ResultKind::text, {}};
constexpr Result kTextOrNull{ResultKind::text_or_null, {}};
// Same kind as kText, so describe() gives "text" for both and the difference shows only in the
// flag. It is for a result that is itself a key, as with export_identity.
constexpr Result kSecretText{ResultKind::text, {}, true};
// The Result keeps only a view of the name, not a copy. Pass a string literal, as the rows do: a
// view of a temporary string would dangle, since the rows live until the program ends.
constexpr Result one(std::string_view record) { return {ResultKind::record, record}; }
constexpr Result list_of(std::string_view record) { return {ResultKind::record_list, record}; }
constexpr Result one_or_null(std::string_view record) { return {ResultKind::record_or_null, record}; }
// The object kinds differ from the record kinds in the kind value alone; the name is carried the
// same way and describe() puts "object " before it.
constexpr Result object(std::string_view name) { return {ResultKind::object, name}; }
constexpr Result object_or_null(std::string_view name) { return {ResultKind::object_or_null, name}; }

// Builds the rows in the order in which command_table() shows them. Nothing here looks for
// duplicate names: with two rows of one name, find_row() would return the earlier and the later
// could not be reached by name.
std::vector<CommandRow> build_table() {
    // These four lists are copied into each row that names them, so they may go when this function
    // returns. Only switch_identity needs two injected values, and it spells its own list with
    // distinct names.
    const std::vector<Injected> node{kNode};
    const std::vector<Injected> ids{kIdentities};
    const std::vector<Injected> app{kApp};
    // The injected list is positional, so a row that needs nothing from the application must still
    // pass an empty list before its arguments.
    const std::vector<Injected> none{};
    // Values are matched to the fields of CommandRow by position: name, injected values,
    // arguments, result, mode. A new field in the middle would shift what follows in each row. A
    // row that leaves the mode out gets RunMode::task; open_url_external alone asks for
    // inline_call.
    return {
        // Posts, feed and media.
        {"create_post", node,
         {text("content"), opt_text("visibility"), opt_text("circleName"), opt_text("recipientHex"),
          opt_text("postingIdHex")},
         one("PostDto")},
        {"create_post_with_files", node,
         {text("content"), opt_text("visibility"), opt_text("circleName"), opt_text("recipientHex"),
          text_pairs("files"), opt_text("postingIdHex")},
         one("PostDto")},
        {"create_post_as", node,
         {text("postingIdHex"), text("content"), opt_text("visibility"), opt_text("circleName"),
          opt_text("recipientHex")},
         one("PostDto")},
        {"list_posting_identities", node, {}, list_of("PostingIdentityDto")},
        {"create_posting_identity", node, {text("displayName")}, one("PostingIdentityDto")},
        {"delete_posting_identity", node, {text("nodeIdHex")}, kNull},
        {"set_default_posting_identity", node, {text("nodeIdHex")}, kNull},
        {"get_blob", node, {text("cidHex"), opt_text("postIdHex")}, kText},
        {"get_blob_path", node, {text("cidHex"), opt_text("postIdHex")}, kTextOrNull},
        {"save_blob", node, {text("cidHex"), opt_text("postIdHex"), text("filename")}, kText},
        {"save_and_open_blob", node, {text("cidHex"), opt_text("postIdHex"), text("filename")}, kText},
        {"get_feed", node, {}, list_of("PostDto")},
        {"get_feed_page", node, {opt_u64("beforeMs"), opt_u64("limit"), opt_text("beforeId")}, one("FeedPageDto")},
        {"get_all_posts_page", node, {opt_u64("beforeMs"), opt_u64("limit"), opt_text("beforeId")},
         one("FeedPageDto")},
        {"get_all_posts", node, {}, list_of("PostDto")},
        {"delete_post", node, {text("postIdHex")}, kNull},
        {"generate_share_link", node, {text("postIdHex")}, kTextOrNull},
        {"mark_post_seen", node, {text("postId"), u32("reactCount"), u32("commentCount")}, kNull},
        {"get_seen_engagement", node, {text("postId")}, object("SeenEngagement")},
        {"get_badge_counts", node, {u64("lastFeedViewMs")}, one("BadgeCountsDto")},

        // Reactions, comments and messages.
        {"react_to_post", node, {text("postId"), text("emoji"), boolean("private")}, one("ReactionDto")},
        {"remove_reaction", node, {text("postId"), text("emoji")}, kNull},
        {"get_reactions", node, {text("postId")}, list_of("ReactionDto")},
        {"get_reaction_counts", node, {text("postId")}, list_of("ReactionCountDto")},
        {"comment_on_post", node, {text("postId"), text("content")}, one("CommentDto")},
        {"edit_comment", node, {text("postId"), u64("timestampMs"), text("newContent")}, kNull},
        {"delete_comment", node, {text("postId"), u64("timestampMs")}, kNull},
        {"get_comments", node, {text("postId")}, list_of("CommentDto")},
        {"get_comment_thread", node, {text("postId")}, list_of("CommentDto")},
        {"set_comment_policy", node, {text("postId"), text("allowComments"), text("allowReacts")}, kNull},
        {"get_comment_policy", node, {text("postId")}, one_or_null("CommentPolicyDto")},
        {"write_message_receipt", node, {text("postId"), text("receiptState"), opt_text("emoji")}, kNull},
        {"write_message_comment", node, {text("postId"), text("content")}, kNull},
        {"get_message_receipts", node, {text("postId")}, list_of("ReceiptSlotDto")},
        {"get_message_comments", node, {text("postId")}, list_of("CommentSlotDto")},
        {"mark_conversation_read", node, {text("partnerId")}, kNull},
        {"get_last_read_message", node, {text("partnerIdHex")}, kU64},

        // Profile, people and circles.
        {"get_node_info", node, {}, one("NodeInfoDto")},
        {"set_display_name", node, {text("name")}, one("ProfileDto")},
        {"set_profile", node, {text("name"), text("bio")}, one("ProfileDto")},
        {"set_public_visible", node, {boolean("visible")}, kNull},
        {"get_public_visible", node, {}, kBool},
        {"resolve_display", node, {text("nodeIdHex")}, object("DisplayResolution")},
        {"connect_peer", node, {text("connectString")}, kText},
        {"follow_node", node, {text("nodeIdHex")}, kNull},
        {"unfollow_node", node, {text("nodeIdHex")}, kNull},
        {"list_follows", node, {}, list_of("PeerDto")},
        {"list_peers", node, {}, list_of("PeerDto")},
        {"suggested_peers", node, {}, list_of("SuggestedPeerDto")},
        {"get_stats", node, {}, one("StatsDto")},
        {"list_circles", node, {}, list_of("CircleDto")},
        {"create_circle", node, {text("name")}, one("CircleDto")},
        {"delete_circle", node, {text("name")}, kNull},
        {"add_circle_member", node, {text("circleName"), text("nodeIdHex")}, kNull},
        {"remove_circle_member", node, {text("circleName"), text("nodeIdHex")}, kNull},
        {"revoke_circle_access", node, {text("circleName"), text("nodeIdHex"), opt_text("mode")}, kU64},
        {"set_circle_profile", node,
         {text("circleName"), text("displayName"), text("bio"), opt_text("avatarCid")},
         object("CircleProfileObject")},
        {"get_circle_profile", node, {text("circleName")}, object_or_null("CircleProfileObject")},
        {"delete_circle_profile", node, {text("circleName")}, kNull},

        // Network, anchors and diagnostics.
        {"set_anchors", node, {text_list("anchors")}, one("ProfileDto")},
        {"list_anchor_peers", node, {}, list_of("PeerDto")},
        {"list_known_anchors", node, {}, list_of("KnownAnchorDto")},
        {"list_connections", node, {}, list_of("ConnectionDto")},
        {"worm_lookup", node, {text("nodeIdHex")}, one_or_null("WormResultDto")},
        {"list_social_routes", node, {}, list_of("SocialRouteDto")},
        {"get_redundancy_info", node, {}, one("RedundancyInfoDto")},
        {"sync_all", node, {}, kText},
        {"sync_from_peer", node, {text("nodeIdHex")}, kText},
        {"get_network_summary", node, {}, one("NetworkSummaryDto")},
        {"get_our_info", node, {}, one("OurInfoDto")},
        {"get_activity_log", node, {}, one("ActivityLogDto")},
        {"trigger_rebalance", node, {}, kText},
        {"request_referrals", node, {}, kText},

        // Identities, settings and data portability.
        {"list_identities", ids, {}, list_of("IdentityInfoDto")},
        {"create_identity", ids, {text("name")}, kText},
        {"switch_identity", {{Inject::node, "nodeState"}, {Inject::identities, "idState"}}, {text("nodeIdHex")},
         kText},
        {"delete_identity", ids, {text("nodeIdHex")}, kText},
        {"import_identity_key", ids, {secret_text("keyHex"), text("name")}, kText},
        {"get_active_identity", ids, {}, one_or_null("IdentityInfoDto")},
        {"export_identity", node, {}, kSecretText},
        {"export_data", node, {text("scope"), text("outputDir")}, kText},
        {"import_summary", none, {text("zipPath")}, kText},
        {"import_public_posts", node, {text("zipPath")}, kText},
        {"import_as_personas_cmd", node, {text("zipPath")}, kText},
        {"import_as_new_identity", ids, {text("zipPath")}, kText},
        {"import_merge_with_key", node, {text("zipPath"), secret_text("keyHex")}, kText},
        {"clear_duplicate_flag", node, {}, kNull},
        {"get_setting", node, {text("key")}, kTextOrNull},
        {"set_setting", node, {text("key"), text("value")}, kNull},
        {"get_update_channel", node, {}, kText},
        {"set_update_channel", node, {text("channel")}, kNull},
        {"check_release_announcement", node, {text("channel")}, one_or_null("ReleaseAnnouncementDto")},
        {"get_cache_stats", node, {}, one("CacheStatsDto")},
        {"send_notification", none, {text("title"), text("body")}, kNull},
        {"pick_file", app, {text("title"), opt_text("filterName"), opt_text_list("filterExt")}, kTextOrNull},
        {"pick_folder", app, {text("title")}, kTextOrNull},
        {"share_file", app, {text("filePath"), text("mimeType")}, kText},
        {"reset_data", node, {}, kText},
        {"open_url_external", none, {text("url")}, kNull, RunMode::inline_call},
    };
}

}  // namespace

// The span refers to the one static table, which is const and does not change once built, so spans
// and row pointers taken from it stay valid until static objects are destroyed at exit.
std::span<const CommandRow> command_table() {
    // Built on the first call, not at program start, so a caller running during the start-up of
    // another file still gets a full table. The language lets one thread build it while others
    // wait; if building throws, the next call tries again.
    static const std::vector<CommandRow> table = build_table();
    return table;
}

// Walks the rows from the front and compares whole names, so a prefix such as "get_feed" does not
// match "get_feed_page". An empty name matches no row and gives nullptr.
const CommandRow* find_row(std::string_view name) {
    auto rows = command_table();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& row) { return row.name == name; });
    // The address is that of the row in the static table, not of anything in the local span, so it
    // may be kept after this returns.
    return it == rows.end() ? nullptr : &*it;
}

// These are short names for the table's types, apart from the dispatcher's own wording in its
// argument errors: ArgType::text is "text" here and "a string" there.
std::string_view type_name(ArgType type) {
    switch (type) {
        case ArgType::text: return "text";
        case ArgType::u64: return "u64";
        case ArgType::u32: return "u32";
        case ArgType::boolean: return "bool";
        case ArgType::text_list: return "list of text";
        case ArgType::text_pairs: return "list of text pairs";
        case ArgType::any: return "any";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. The switch has
    // no default, so a compiler with that warning on can point out a newly added type.
    return "any";
}

// Names the kind, not the parameter: a row with kNode gives "node" and one with kIdentities gives
// "identities", though both carry the name "state".
std::string_view inject_name(Inject kind) {
    switch (kind) {
        case Inject::node: return "node";
        case Inject::identities: return "identities";
        case Inject::shell: return "shell";
    }
    return "node";
}

// Builds the text from kind and record name: list_of("PostDto") gives "list of PostDto", and
// object_or_null("CircleProfileObject") gives "object CircleProfileObject or null". The secret
// flag is left out, so two results that differ only in it read the same.
std::string describe(const Result& result) {
    // A std::string is needed because the cases below join the name with + to literals, and a
    // string_view has no such operator before C++26.
    const std::string record(result.record);
    switch (result.kind) {
        case ResultKind::null: return "null";
        case ResultKind::boolean: return "bool";
        case ResultKind::u64: return "u64";
        case ResultKind::text: return "text";
        case ResultKind::text_or_null: return "text or null";
        case ResultKind::record: return record;
        case ResultKind::record_list: return "list of " + record;
        case ResultKind::record_or_null: return record + " or null";
        case ResultKind::object: return "object " + record;
        case ResultKind::object_or_null: return "object " + record + " or null";
    }
    return "null";
}

}  // namespace nimbrel::desktop::commands

// The record rules of both builders live in fill_plain (the fields that need
// no database) and the per-field helpers; the builders differ only in how
// they read the database.
#include "commands/posts/post_records.hpp"

#include <exception>
#include <map>
#include <utility>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/intent.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;
using records::PostDto;
using types::PostVisibility;

namespace {

// id, author, content, time, visibility word, decrypted text, attachments
// and recipients.
void fill_plain(PostDto& dto, const ListedPost& p) {
    dto.id = p.id;
    dto.author = p.post.author;
    dto.content = p.post.content;
    dto.timestamp_ms = p.post.timestamp_ms;
    // dto.is_me must be set before this call, since the visibility word depends on it. A public
    // post gives "public" and an unopened one "encrypted". An opened one gives "encrypted" for an
    // own post and "encrypted-for-me" for somebody else's, and only opened posts carry
    // decrypted_content.
    const bool is_public = p.visibility.is_public();
    if (is_public || !p.text) {
        dto.visibility = is_public ? "public" : "encrypted";
        dto.decrypted_content.reset();
    } else {
        dto.visibility = dto.is_me ? "encrypted" : "encrypted-for-me";
        dto.decrypted_content = *p.text;
    }
    dto.attachments.clear();
    for (const auto& a : p.post.attachments) dto.attachments.push_back({a.cid, a.mime_type, a.size_bytes});
    dto.recipients.clear();
    // get_if gives null for the other kinds, so a group post lists no recipients. Only the
    // recipient's id is taken from each entry.
    if (const auto* enc = std::get_if<PostVisibility::Encrypted>(&p.visibility.value)) {
        for (const auto& w : enc->recipients) dto.recipients.push_back(w.recipient);
    }
}

std::vector<records::ReactionCountDto> to_dtos(const std::vector<storage::ReactionCount>& counts) {
    std::vector<records::ReactionCountDto> out;
    out.reserve(counts.size());
    for (const auto& c : counts) out.push_back({c.emoji, c.count, c.reacted_by_viewer});
    return out;
}

// Turns an empty name into none, so that records have one form for "no name".
std::optional<std::string> non_empty(std::string name) {
    if (name.empty()) return std::nullopt;
    return name;
}

// The author's name, none for an empty one or a failure.
asio::awaitable<std::optional<std::string>> author_name(node::Node& node, const types::NodeId& author,
                                                        const NameLookup& names) {
    // A lookup passed by the caller replaces the node's resolver entirely: when it finds nothing,
    // the node isn't asked as well. Any exception becomes "no name", so a naming failure doesn't
    // cost the whole record.
    try {
        if (names) {
            auto asking = names(author);
            auto name = co_await std::move(asking);
            co_return name ? non_empty(std::move(*name)) : std::nullopt;
        }
        auto resolving = node::resolve_display_name(node, author);
        auto info = co_await std::move(resolving);
        co_return info ? non_empty(std::move(info->display_name)) : std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

}  // namespace

std::string intent_word(const std::optional<types::VisibilityIntent>& intent) {
    if (!intent) return "unknown";
    // The order must follow the alternatives of the intent variant, as its index picks the word:
    // index 0 gives "public", 3 gives "direct". An alternative added in the middle of the variant
    // needs its word at the same place here.
    static const char* const kWords[] = {"public",  "friends", "circle",  "direct",
                                         "control", "profile", "group_key_distribute", "announcement"};
    const std::size_t i = intent->index();
    // An index past the table, including the huge one of a valueless variant, gives "unknown"
    // instead of a read beyond the end.
    return i < std::size(kWords) ? kWords[i] : "unknown";
}

// The batch query delivers intents as stored JSON, the single query as parsed values. Both end in
// intent_word, so the two builders use the same words; text that can't be parsed gives "unknown".
std::string intent_word_of_text(const std::string& stored) {
    try {
        return intent_word(json::read<types::VisibilityIntent>(stored));
    } catch (const std::exception&) {
        return "unknown";
    }
}

// Builds one record with a separate, short borrowing of a connection for each read. Each read has
// its own fallback, so a failed query costs its field and not the record. A failure to get a
// connection at all is not caught.
asio::awaitable<PostDto> post_to_dto(node::Node& node, const ListedPost& p, NameLookup names) {
    PostDto dto;
    const auto& author = p.post.author;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            if (auto persona = db->get_posting_identity(author)) {
                // The row brings the secret seed along, which the record doesn't need, so it is
                // wiped before anything else is done with the row.
                crypto::wipe(persona->secret_seed);
                dto.is_me = true;
                dto.as_persona = non_empty(std::move(persona->display_name));
            }
        } catch (const std::exception&) {
            // Both fields are reset together, since the exception may come after is_me was already
            // set.
            dto.is_me = false;
            dto.as_persona.reset();
        }
    }
    {
        // No connection is held here: the resolver gets the node, not a connection, and waiting
        // for a second one while keeping the first could stall a small pool.
        auto naming = author_name(node, author, names);
        dto.author_name = co_await std::move(naming);
    }
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            dto.intent_kind = intent_word(db->get_post_intent(p.id));
        } catch (const std::exception&) {
            dto.intent_kind = "unknown";
        }
    }
    // Has to follow the persona lookup above, which sets is_me.
    fill_plain(dto, p);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            // The default posting id stands for the viewer, so reacted_by_viewer is about that
            // identity and not about the user's other personas.
            dto.reaction_counts = to_dtos(db->get_reaction_counts(p.id, node.default_posting_id));
        } catch (const std::exception&) {
            dto.reaction_counts.clear();
        }
    }
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            dto.comment_count = db->get_comment_count(p.id);
        } catch (const std::exception&) {
            dto.comment_count = 0;
        }
    }
    co_return dto;
}

// Makes the same records as post_to_dto, but with one query per kind of data for the whole span.
// The results are kept in maps by id and joined in the order of posts, so the output matches the
// input one to one.
asio::awaitable<std::vector<PostDto>> post_to_dto_batch(node::Node& node, std::span<const ListedPost> posts,
                                                        NameLookup names) {
    std::vector<PostDto> out;
    if (posts.empty()) co_return out;
    std::vector<types::PostId> ids;
    ids.reserve(posts.size());
    for (const auto& p : posts) ids.push_back(p.id);

    std::map<types::PostId, std::vector<storage::ReactionCount>> reactions;
    std::map<types::PostId, std::uint64_t> comments;
    std::map<types::PostId, std::string> intents;
    std::map<types::NodeId, std::optional<std::string>> personas;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // Four separate try blocks: when one query fails, its map is emptied and the other three
        // still count.
        try {
            reactions = db->get_reaction_counts_batch(ids, node.default_posting_id);
        } catch (const std::exception&) {
            reactions.clear();
        }
        try {
            comments = db->get_comment_counts_batch(ids);
        } catch (const std::exception&) {
            comments.clear();
        }
        try {
            intents = db->get_post_intents_batch(ids);
        } catch (const std::exception&) {
            intents.clear();
        }
        try {
            for (auto& persona : db->list_posting_identities()) {
                crypto::wipe(persona.secret_seed);
                // The key alone marks an author as own. A persona without a name is stored as an
                // empty optional, so it still sets is_me but gives no as_persona.
                personas[persona.node_id] = non_empty(std::move(persona.display_name));
            }
        } catch (const std::exception&) {
            personas.clear();
        }
    }

    // Each distinct author named once: the node's own resolution names them
    // all on one connection, an injected lookup is asked author by author.
    std::map<types::NodeId, std::optional<std::string>> names_seen;
    if (!names) {
        std::vector<types::NodeId> authors;
        for (const auto& p : posts) {
            // emplace reports true only for a new key, so authors A, B, A give the list A, B. The
            // empty entry also stays for authors who turn out to have no name.
            if (names_seen.emplace(p.post.author, std::nullopt).second) authors.push_back(p.post.author);
        }
        auto resolving = node::resolve_display_names_each(node, authors);
        auto shown = co_await std::move(resolving);
        for (std::size_t i = 0; i < authors.size(); ++i) {
            // Answers are matched to authors by position, so the list must not be reordered
            // between the call and this loop.
            if (shown[i]) names_seen[authors[i]] = non_empty(std::move(shown[i]->display_name));
        }
    }
    out.reserve(posts.size());
    for (const auto& p : posts) {
        PostDto dto;
        const auto& author = p.post.author;
        if (auto it = personas.find(author); it != personas.end()) {
            dto.is_me = true;
            dto.as_persona = it->second;
        }
        if (auto it = names_seen.find(author); it != names_seen.end()) {
            dto.author_name = it->second;
        } else {
            // Reached only with an injected lookup, as the block above has entered all authors
            // otherwise. An empty result is remembered too, so an unnamed author isn't asked about
            // twice.
            auto naming = author_name(node, author, names);
            dto.author_name = co_await std::move(naming);
            names_seen.emplace(author, dto.author_name);
        }
        if (auto it = intents.find(p.id); it != intents.end()) dto.intent_kind = intent_word_of_text(it->second);
        else dto.intent_kind = "unknown";
        fill_plain(dto, p);
        // A post missing from this map or the next keeps the record's initial value.
        if (auto it = reactions.find(p.id); it != reactions.end()) dto.reaction_counts = to_dtos(it->second);
        if (auto it = comments.find(p.id); it != comments.end()) dto.comment_count = it->second;
        out.push_back(std::move(dto));
    }
    co_return out;
}

// Works through a long listing in pieces, so no query carries more than kRecordChunk ids and the
// connection goes back between pieces. If the chunk were 100, 250 posts would go as 100, 100 and
// 50. Names are remembered within one piece only, so an author found in two pieces is resolved
// twice.
asio::awaitable<std::vector<PostDto>> post_to_dto_all(node::Node& node, std::span<const ListedPost> posts) {
    std::vector<PostDto> out;
    out.reserve(posts.size());
    for (std::size_t at = 0; at < posts.size(); at += kRecordChunk) {
        auto building = post_to_dto_batch(node, posts.subspan(at, std::min(kRecordChunk, posts.size() - at)));
        auto chunk = co_await std::move(building);
        for (auto& dto : chunk) out.push_back(std::move(dto));
    }
    co_return out;
}

}  // namespace nimbrel::desktop::commands::posts

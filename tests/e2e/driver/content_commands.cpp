// The test node's content commands: follow, post, delete and its forgery,
// profile and profile_of, fetch from one peer or with fallback, prefetch, an
// attachment opened for its post, and the held posts as this node reads
// them. Every one but the forgery runs the node's own operation.
#include <sodium.h>

#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/node/blob_fallback.hpp"
#include "nimbrel/node/blob_from_peer.hpp"
#include "nimbrel/node/blob_prefetch.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/node/post_delete.hpp"
#include "nimbrel/node/profile_post.hpp"
#include "nimbrel/storage/manifests.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;
using types::PostId;

// Attachment bytes that differ from post to post.
crypto::Bytes attachment_bytes(std::size_t size, std::uint64_t seed) {
    // The generator is seeded, so the same size and seed give the same bytes again. A size of 0
    // skips both loops and returns an empty buffer.
    crypto::Bytes bytes(size);
    std::mt19937_64 gen(seed);
    std::size_t i = 0;
    // Whole 8-byte words go first, and the bound i + 8 <= size keeps memcpy inside the buffer.
    // With size 20, two words fill bytes 0 to 15 and i stops at 16.
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // The tail of at most seven bytes takes a fresh draw per byte and keeps its low 8 bits; for
    // size 20 these are bytes 16 to 19.
    for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(gen());
    return bytes;
}

// Whatever is neither public nor Encrypted is reported as "group", so an alternative added to the
// variant would also come out under that name unless it gets its own test here.
std::string kind_of(const types::PostVisibility& v) {
    if (v.is_public()) return "public";
    if (std::holds_alternative<types::PostVisibility::Encrypted>(v.value)) return "encrypted";
    return "group";
}

// The reply form of one post, shared by "posts" and "get". The readable flag and the text key come
// from the same optional, so text is present exactly when readable is true.
json post_json(const node::DecryptedPost& item) {
    json atts = json::array();
    for (const auto& a : item.post.attachments) {
        atts.push_back({{"cid", hex(a.cid)}, {"size", a.size_bytes}, {"mime", a.mime_type}});
    }
    // A public post reads as it is.
    std::optional<std::string> text = item.text;
    // For the other kinds item.text decides: without a value, the post is still listed, with
    // readable false and no text.
    if (item.visibility.is_public()) text = item.post.content;
    json j{{"id", hex(item.id)},
           {"author", hex(item.post.author)},
           {"kind", kind_of(item.visibility)},
           {"readable", text.has_value()},
           {"timestamp_ms", item.post.timestamp_ms},
           {"attachments", atts}};
    if (text) j["text"] = *text;
    return j;
}

// An absent key gives an empty list rather than an error, while one malformed entry throws and
// drops the whole list. Order and duplicates are kept as given.
std::vector<NodeId> ids_arg(const json& cmd, const char* key) {
    std::vector<NodeId> out;
    if (!cmd.contains(key)) return out;
    for (const auto& r : cmd.at(key)) {
        auto id = types::id_from_hex(r.get<std::string>());
        if (!id) throw Error(std::string("bad id in ") + key);
        out.push_back(*id);
    }
    return out;
}

// The empty object is enough of a reply, because Driver::run adds ok to it; a failure travels as
// an exception and becomes the error text there.
asio::awaitable<json> cmd_follow(const NodeRef& node, const json& cmd) {
    auto following = node::follow(*node, id_arg(cmd, "id"));
    co_await std::move(following);
    co_return json::object();
}

// mode: public, friends, direct (to: ids) or circle (circle: name); attach: the
// size of one attachment, or attach_sizes: one size per attachment; as: the
// persona (the default one when absent). The reply names each attachment's
// blob and the hash of the file it was made from.
asio::awaitable<json> cmd_post(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const std::string mode = text_arg(cmd, "mode", "public");
    types::VisibilityIntent intent;
    // The mode is settled before attachments are made or the node is asked to do anything, so an
    // unknown one throws with nothing stored. A direct post without "to" passes on an empty
    // recipient list from here.
    if (mode == "public") {
        intent.value = types::VisibilityIntent::Public{};
    } else if (mode == "friends") {
        intent.value = types::VisibilityIntent::Friends{};
    } else if (mode == "direct") {
        intent.value = types::VisibilityIntent::Direct{ids_arg(cmd, "to")};
    } else if (mode == "circle") {
        intent.value = types::VisibilityIntent::Circle{text_arg(cmd, "circle")};
    } else {
        throw Error("unknown mode");
    }
    std::vector<std::size_t> sizes;
    // attach_sizes wins when both keys are present. A 0 in that list asks for an empty attachment,
    // while attach 0 asks for none: attach_sizes [10, 0] with attach 5 gives two attachments, of
    // 10 and 0 bytes.
    if (cmd.contains("attach_sizes")) {
        sizes = cmd.at("attach_sizes").get<std::vector<std::size_t>>();
    } else if (cmd.value("attach", std::size_t{0}) > 0) {
        sizes.push_back(cmd.at("attach").get<std::size_t>());
    }
    std::vector<node::NewAttachment> attachments;
    json files = json::array();
    for (std::size_t size : sizes) {
        // The time alone would repeat for attachments made in the same millisecond. The random
        // 32-bit word changes the low half of the seed, so they still get different bytes.
        auto bytes = attachment_bytes(size, n.clock->now_ms() ^ randombytes_random());
        // The hash has to be taken before the bytes are moved into the attachment on the next
        // line. It covers the bytes as handed over, so it can be compared with the hash that
        // open_blob replies with.
        files.push_back(hex(blob::compute_blob_id(bytes)));
        attachments.push_back({std::move(bytes), text_arg(cmd, "mime", "application/octet-stream")});
    }
    // id_arg runs only when "as" is present, so leaving the key out selects the default persona,
    // but a malformed id in it is an error.
    const NodeId persona = cmd.contains("as") ? NodeId(id_arg(cmd, "as")) : n.default_posting_id;
    // The intent and the attachments are moved into the call and must not be read afterwards; the
    // reply is built from the returned post and from the hashes collected above.
    auto creating = node::create_post_as(n, persona, text_arg(cmd, "text"), std::move(intent),
                                         std::move(attachments));
    auto created = co_await std::move(creating);
    json atts = json::array();
    for (const auto& a : created.post.attachments) atts.push_back(hex(a.cid));
    co_return json{{"post_id", hex(created.id)},
                   {"attachments", atts},
                   {"files", files},
                   {"timestamp_ms", created.post.timestamp_ms}};
}

// Shared by both fetch commands. hash_ok recomputes the id from the received bytes and compares it
// with the id asked for, so wrong content shows up as found true with hash_ok false. When nothing
// came, size and hash_ok are left out.
json fetched_json(const std::optional<crypto::Bytes>& bytes, const types::BlobId& cid) {
    json j{{"found", bytes.has_value()}};
    if (bytes) {
        j["size"] = bytes->size();
        j["hash_ok"] = blob::compute_blob_id(*bytes) == cid;
    }
    return j;
}

// Where the post of a held blob is known: its id, author, MIME type and time.
struct BlobPost {
    // These defaults go to the fetch unchanged when the command names no post.
    PostId post_id{};
    NodeId author{};
    // This generic type also stays when the post is known but does not list the blob among its
    // attachments.
    std::string mime = "application/octet-stream";
    std::uint64_t timestamp_ms = 0;
};

// Without post_id this returns the defaults and does not touch the storage. Otherwise the storage
// handle is a local of this coroutine, so it is gone before the caller starts its fetch over the
// network.
asio::awaitable<BlobPost> blob_post(node::Node& n, const json& cmd, const types::BlobId& cid) {
    BlobPost out;
    if (!cmd.contains("post_id")) co_return out;
    out.post_id = id_arg(cmd, "post_id");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    auto post = db->get_post(out.post_id);
    // Naming a post this node does not hold is an error, unlike leaving post_id out.
    if (!post) throw Error("post not found");
    out.author = post->author;
    out.timestamp_ms = post->timestamp_ms;
    for (const auto& a : post->attachments) {
        // The first attachment with this id decides the type. Author and time were already taken
        // from the post, so they are filled in even when no attachment matches.
        if (a.cid == cid) {
            out.mime = a.mime_type;
            break;
        }
    }
    co_return out;
}

// From one named peer (post_id optional: the blob's post, when known).
asio::awaitable<json> cmd_fetch(const NodeRef& node, const json& cmd) {
    const types::BlobId cid = id_arg(cmd, "cid");
    auto finding = blob_post(*node, cmd, cid);
    const auto post = co_await std::move(finding);
    // The peer is taken from the command here, after the post look-up, so an unknown post is
    // reported ahead of a missing peer.
    auto fetching = node::fetch_blob_from_peer(*node, cid, id_arg(cmd, "peer"), post.post_id, post.author, post.mime,
                                               post.timestamp_ms);
    auto bytes = co_await std::move(fetching);
    co_return fetched_json(bytes, cid);
}

// From every source the node knows, as the page's blob look-up does.
asio::awaitable<json> cmd_fetch_fallback(const NodeRef& node, const json& cmd) {
    const types::BlobId cid = id_arg(cmd, "cid");
    auto finding = blob_post(*node, cmd, cid);
    const auto post = co_await std::move(finding);
    // No peer is read from the command, which is the difference from "fetch"; the choice of
    // sources is left to the called operation. The reply has the same form, so a test can compare
    // the two.
    auto fetching =
        node::fetch_blob_with_fallback(*node, cid, post.post_id, post.author, post.mime, post.timestamp_ms);
    auto bytes = co_await std::move(fetching);
    co_return fetched_json(bytes, cid);
}

// The reply carries no count. It means just that the operation ended without an exception, so a
// test has to look at the blobs themselves to see what arrived.
asio::awaitable<json> cmd_prefetch(const NodeRef& node, const json& cmd) {
    auto prefetching = node::prefetch_blobs_from_peer(*node, id_arg(cmd, "peer"));
    co_await std::move(prefetching);
    co_return json::object();
}

// The attachment opened for its post: its size and the hash of the clear bytes.
asio::awaitable<json> cmd_open_blob(const NodeRef& node, const json& cmd) {
    // Unlike the fetch commands this needs post_id, since the attachment is opened in the setting
    // of its post.
    auto opening = node::get_blob_for_post(*node, id_arg(cmd, "cid"), id_arg(cmd, "post_id"));
    auto bytes = co_await std::move(opening);
    json j{{"found", bytes.has_value()}};
    if (bytes) {
        j["size"] = bytes->size();
        // The hash is returned rather than compared with cid, because it covers the opened bytes,
        // and the bytes held under cid may be a sealed form. A test compares it with the matching
        // entry of "files" in the reply to "post".
        j["hash"] = hex(blob::compute_blob_id(*bytes));
    }
    co_return j;
}

// The manifest held for a blob: its post, the posts it lists as following,
// and whether its signature holds.
asio::awaitable<json> cmd_manifest(const NodeRef& node, const json& cmd) {
    const types::BlobId cid = id_arg(cmd, "cid");
    // Declared outside the block so that the text outlives the storage handle, which is released
    // at the closing brace before the parsing and the signature check.
    std::optional<std::string> text;
    {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        text = db->get_cdn_manifest(cid);
    }
    // A blob with no manifest row and one whose stored text cannot be read both end as an empty
    // optional, so the reply is found false in either case.
    auto stored = text ? storage::read_stored_manifest(*text) : std::nullopt;
    if (!stored) co_return json{{"found", false}};
    // A reference into stored, which therefore has to stay alive until the reply has been built.
    const auto& m = stored->author_manifest();
    json following = json::array();
    for (const auto& e : m.following_posts) following.push_back(hex(e.post_id));
    // The signature result is reported and not enforced: a manifest that fails the check is still
    // found true, with verifies false.
    co_return json{{"found", true},
                   {"post_id", hex(m.post_id)},
                   {"author", hex(m.author)},
                   {"updated_at", m.updated_at},
                   {"following", following},
                   {"verifies", crypto::verify_manifest_signature(m)}};
}

// Every stored post whole with its rows (a blob row, a pin and a manifest
// per attachment, a header when encrypted), and every blob row's file
// hashing to its id.
asio::awaitable<json> cmd_content_check(const NodeRef& node, const json&) {
    node::Node& n = *node;
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    // partial counts posts, not missing rows: a post with three attachments and no rows for them
    // adds 1. In the same way bad_files counts blob rows.
    std::uint64_t posts = 0, partial = 0, blob_rows = 0, bad_files = 0;
    for (const auto& item : db->list_posts_with_visibility()) {
        ++posts;
        // The test is for not being public, so a post encrypted to a group needs a header row just
        // as one encrypted to recipients does.
        bool whole = item.visibility.is_public() || db->get_blob_header(item.id).has_value();
        for (const auto& a : item.post.attachments) {
            // Once whole is false, the && chain skips the remaining look-ups. For the manifest it
            // is the presence of a row that counts; its text is not parsed here.
            whole = whole && db->has_blob(a.cid) && db->is_blob_pinned(a.cid) && db->get_cdn_manifest(a.cid);
        }
        if (!whole) ++partial;
    }
    // The candidates query serves as the listing of blob rows, so blob_rows is the number of rows
    // it returns. Nothing is evicted here.
    for (const auto& row : db->get_eviction_candidates(0)) {
        ++blob_rows;
        auto bytes = n.blob_store->get(row.cid);
        // A row whose file is gone counts as bad just like a file with other content. The test for
        // missing bytes must come first, since the hash dereferences them.
        if (!bytes || blob::compute_blob_id(*bytes) != row.cid) ++bad_files;
    }
    co_return json{{"posts", posts}, {"partial", partial}, {"blob_rows", blob_rows}, {"bad_files", bad_files}};
}

// The signing and the removal happen inside delete_post. The reply names the control post it
// produced, which is the id to look for on other nodes.
asio::awaitable<json> cmd_delete(const NodeRef& node, const json& cmd) {
    auto deleting = node::delete_post(*node, id_arg(cmd, "post_id"));
    const auto deleted = co_await std::move(deleting);
    co_return json{{"control_post_id", hex(deleted.control_post_id)}, {"blobs_removed", deleted.blobs_removed}};
}

// A deletion of someone else's post signed with this node's default
// persona, as a hostile node would send it: stored and served, never
// applied (this node's own intake would refuse it, as every honest one does).
asio::awaitable<json> cmd_forge_delete(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const PostId target = id_arg(cmd, "post_id");
    types::Post control;
    {
        // A copy of the secret is signed with and then wiped at the end of the block, also when
        // building the post throws. The node's own copy stays as it was for later commands.
        crypto::Seed seed = n.default_posting_secret;
        crypto::Wiped wipe(seed);
        control = control::build_delete_control_post(n.default_posting_id, seed, target);
    }
    // The id is computed from the finished control post, so the post must not change between here
    // and the store call.
    const PostId control_id = content::compute_post_id(control);
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    // The target has to be held here. Throwing before the store call leaves no control post behind
    // for an id that is unknown.
    if (!db->get_post(target)) throw Error("post not found");
    db->store_post_with_intent(control_id, control, types::PostVisibility{types::PostVisibility::Public{}},
                               types::VisibilityIntent{types::VisibilityIntent::Control{}});
    // The 0 is fixed, as nothing is removed, and gives the reply the same keys as that of
    // "delete".
    co_return json{{"control_post_id", hex(control_id)}, {"blobs_removed", 0}};
}

// The reply shows the profile as the operation returned it, so updated_at can be compared with
// what profile_of later gives on another node.
asio::awaitable<json> cmd_profile(const NodeRef& node, const json& cmd) {
    auto publishing = node::set_profile(*node, text_arg(cmd, "name"), text_arg(cmd, "bio"));
    const auto profile = co_await std::move(publishing);
    co_return json{{"display_name", profile.display_name}, {"bio", profile.bio}, {"updated_at", profile.updated_at}};
}

asio::awaitable<json> cmd_profile_of(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const NodeId id = id_arg(cmd, "id");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    auto p = db->get_profile(id);
    // A profile that is not held is an ordinary answer and not an error, so a test can ask
    // repeatedly until it arrives.
    if (!p) co_return json{{"found", false}};
    co_return json{{"found", true}, {"display_name", p->display_name}, {"bio", p->bio},
                   {"updated_at", p->updated_at}};
}

// Serves both "posts" and "get". With one set, post_id is required and the reply is the post
// itself with a found flag; otherwise it is a list under "posts". An author filter works in both
// forms.
asio::awaitable<json> list_posts(const NodeRef& node, const json& cmd, bool one) {
    node::Node& n = *node;
    std::optional<PostId> only;
    if (one) only = id_arg(cmd, "post_id");
    std::optional<NodeId> author;
    if (cmd.contains("author")) author = id_arg(cmd, "author");
    // Items and seeds are copied out inside the block below, so the storage handle is not held
    // across the later await or during decryption.
    std::vector<storage::PostListItem> items;
    node::GroupSeedMap seeds;
    {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        for (auto& item : db->list_posts_with_visibility()) {
            // Filtering happens before decryption, so "get" opens at most the posts with the
            // wanted id and not the whole store.
            if (only && item.id != *only) continue;
            if (author && item.post.author != *author) continue;
            items.push_back(std::move(item));
        }
        // If the group seeds cannot be loaded, the listing goes on with an empty map instead of
        // failing, so public posts are still returned.
        try {
            seeds = db->get_all_group_seeds_map();
        } catch (const std::exception&) {
            seeds.clear();
        }
    }
    auto listing = node::own_openers(n);
    const auto openers = co_await std::move(listing);
    auto identities = node::as_identities(openers);
    json list = json::array();
    // items is moved into the call and is empty of use afterwards. post_json copies what it needs,
    // so the list does not depend on the decrypted posts.
    for (const auto& item : node::decrypt_posts(std::move(items), seeds, identities)) list.push_back(post_json(item));
    // The secret seeds in identities are overwritten as soon as the posts have been opened, ahead
    // of the several returns below.
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    if (only) {
        // An unknown id, or a known one that the author filter excludes, gives found false.
        if (list.empty()) co_return json{{"found", false}};
        json j = list[0];
        j["found"] = true;
        co_return j;
    }
    co_return json{{"posts", list}};
}

// The constructor of this namespace-scope object takes the callback during static initialisation,
// and Driver builds its table from the registrations later. A command in this file becomes
// reachable by being added here.
const CommandRegistration registration([](CommandTable& table) {
    table.add("follow", cmd_follow);
    table.add("post", cmd_post);
    table.add("fetch", cmd_fetch);
    table.add("fetch_fallback", cmd_fetch_fallback);
    table.add("prefetch", cmd_prefetch);
    table.add("open_blob", cmd_open_blob);
    table.add("manifest", cmd_manifest);
    table.add("content_check", cmd_content_check);
    table.add("delete", cmd_delete);
    table.add("forge_delete", cmd_forge_delete);
    table.add("profile", cmd_profile);
    table.add("profile_of", cmd_profile_of);
    // Both lambdas hand their references on to a coroutine, so node and cmd must stay alive until
    // it has finished; Driver::run keeps both in its own frame while it awaits.
    table.add("posts", [](const NodeRef& node, const json& cmd) { return list_posts(node, cmd, false); });
    table.add("get", [](const NodeRef& node, const json& cmd) { return list_posts(node, cmd, true); });
});

}  // namespace

}  // namespace nimbrel::e2e

// The test node's content commands: follow, post, delete and its forgery,
// profile and profile_of, fetch, and the held posts as this node reads them.
#include <sodium.h>

#include <algorithm>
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
#include "nimbrel/control/intake.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;
using types::PostId;

std::vector<NodeId> own_ids(const node::Node& n, storage::Storage& db) {
    std::vector<NodeId> ids{n.node_id};
    for (const auto& p : db.list_posting_identities()) ids.push_back(p.node_id);
    return ids;
}

// Attachment bytes that differ from post to post.
crypto::Bytes attachment_bytes(std::size_t size, std::uint64_t seed) {
    crypto::Bytes bytes(size);
    std::mt19937_64 gen(seed);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(gen());
    return bytes;
}

crypto::Cek fresh_cek() {
    crypto::Cek cek;
    randombytes_buf(cek.data(), cek.size());
    return cek;
}

std::string kind_of(const types::PostVisibility& v) {
    if (v.is_public()) return "public";
    if (std::holds_alternative<types::PostVisibility::Encrypted>(v.value)) return "encrypted";
    return "group";
}

// The post's text as this node can read it: public content as it is, an
// encrypted post with any of the node's posting identities, a circle post
// with a held seed of its group and epoch.
std::optional<std::string> readable_text(const storage::PostListItem& item,
                                         const std::vector<types::PostingIdentity>& identities,
                                         storage::Storage& db) {
    const auto& v = item.visibility.value;
    if (item.visibility.is_public()) return item.post.content;
    if (const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&v)) {
        for (const auto& identity : identities) {
            crypto::Seed seed = identity.secret_seed;
            crypto::Wiped wipe(seed);
            try {
                auto text = crypto::decrypt_post(item.post.content, seed, identity.node_id, item.post.author,
                                                 enc->recipients);
                if (text) return text;
            } catch (const std::exception&) {
            }
        }
        return std::nullopt;
    }
    const auto& group = std::get<types::PostVisibility::GroupEncrypted>(v);
    const auto seeds = db.get_all_group_seeds_map();
    auto it = seeds.find({group.group_id, group.epoch});
    if (it == seeds.end()) return std::nullopt;
    crypto::Seed seed = it->second.first;
    crypto::Wiped wipe(seed);
    crypto::PublicKey public_key = it->second.second;
    try {
        return crypto::decrypt_group_post(item.post.content, seed, public_key, group.wrapped_cek);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json post_json(const storage::PostListItem& item, const std::vector<types::PostingIdentity>& identities,
               storage::Storage& db) {
    json atts = json::array();
    for (const auto& a : item.post.attachments) {
        atts.push_back({{"cid", hex(a.cid)}, {"size", a.size_bytes}, {"mime", a.mime_type}});
    }
    const auto text = readable_text(item, identities, db);
    json j{{"id", hex(item.id)},
           {"author", hex(item.post.author)},
           {"kind", kind_of(item.visibility)},
           {"readable", text.has_value()},
           {"timestamp_ms", item.post.timestamp_ms},
           {"attachments", atts}};
    if (text) j["text"] = *text;
    return j;
}

struct BuiltPost {
    PostId id{};
    types::Post post;
    types::PostVisibility visibility;
    types::VisibilityIntent intent;
};

asio::awaitable<json> cmd_follow(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const NodeId id = id_arg(cmd, "id");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    db->add_follow(id);
    co_return json::object();
}

asio::awaitable<json> cmd_post(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    network::Network& net = *n.network;
    // The steps of the node's post creation: the key mode from the
    // audience, attachments stored (sealed for a non-public post), the
    // content encrypted, the post stored with its intent, its blob rows
    // and the signed author manifest of each attachment.
    const std::string mode = text_arg(cmd, "mode", "public");
    const std::string text = text_arg(cmd, "text");
    const std::size_t attach = cmd.value("attach", std::size_t{0});
    BuiltPost b;
    b.post.author = n.default_posting_id;
    b.post.timestamp_ms = n.clock->now_ms();
    std::optional<crypto::Cek> cek;
    std::vector<NodeId> recipients;
    struct GroupMode {
        types::GroupKeyRecord record;
        crypto::Seed seed{};
    };
    std::optional<GroupMode> group;
    if (mode == "public") {
        b.intent.value = types::VisibilityIntent::Public{};
    } else if (mode == "direct") {
        for (const auto& r : cmd.at("to")) {
            auto id = types::id_from_hex(r.get<std::string>());
            if (!id) throw Error("bad id in to");
            recipients.push_back(*id);
        }
        if (recipients.empty()) throw Error("no recipients resolved for this visibility");
        b.intent.value = types::VisibilityIntent::Direct{recipients};
        cek = fresh_cek();
    } else if (mode == "circle") {
        const std::string circle = text_arg(cmd, "circle");
        b.intent.value = types::VisibilityIntent::Circle{circle};
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        const auto ids = own_ids(n, *db);
        auto record = db->get_group_key_by_circle(circle, ids);
        if (!record) throw Error("circle has no group key");
        auto seed = db->get_group_seed(record->group_id, record->epoch);
        if (!seed) throw Error("circle has no group seed");
        group = GroupMode{*record, *seed};
        cek = fresh_cek();
    } else {
        throw Error("unknown mode");
    }
    if (attach > 0) {
        auto plain = attachment_bytes(attach, b.post.timestamp_ms ^ randombytes_random());
        crypto::Bytes stored = cek ? crypto::encrypt_bytes_with_cek(plain, *cek) : std::move(plain);
        const types::BlobId cid = blob::compute_blob_id(stored);
        n.blob_store->store(cid, stored);
        b.post.attachments.push_back({cid, "application/octet-stream", stored.size()});
    }
    if (group) {
        crypto::PublicKey public_key = group->record.group_public_key;
        auto sealed = crypto::encrypt_post_for_group_with_cek(text, *cek, group->seed, public_key);
        b.post.content = std::move(sealed.content);
        b.visibility.value = types::PostVisibility::GroupEncrypted{group->record.group_id, group->record.epoch,
                                                                   std::move(sealed.wrapped_cek)};
        crypto::wipe(group->seed);
    } else if (cek) {
        crypto::Seed secret = n.default_posting_secret;
        crypto::Wiped wipe(secret);
        auto sealed = crypto::encrypt_post_with_cek(text, *cek, secret, n.default_posting_id, recipients);
        b.post.content = std::move(sealed.content);
        b.visibility.value = types::PostVisibility::Encrypted{std::move(sealed.recipients)};
    } else {
        b.post.content = text;
        b.visibility.value = types::PostVisibility::Public{};
    }
    if (cek) crypto::wipe(*cek);
    b.id = content::compute_post_id(b.post);
    std::vector<std::string> addresses = net.our_addresses();
    {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        db->store_post_with_intent(b.id, b.post, b.visibility, b.intent);
        for (const auto& a : b.post.attachments) {
            db->record_blob(a.cid, b.id, b.post.author, a.size_bytes, a.mime_type, b.post.timestamp_ms);
            db->pin_blob(a.cid);
        }
        if (!b.post.attachments.empty()) {
            auto neighbours = db->get_author_post_neighborhood(b.post.author, b.post.timestamp_ms, 10);
            types::AuthorManifest m;
            m.post_id = b.id;
            m.author = b.post.author;
            m.author_addresses = addresses;
            m.created_at = m.updated_at = b.post.timestamp_ms;
            m.previous_posts = std::move(neighbours.first);
            crypto::Seed secret = n.default_posting_secret;
            crypto::Wiped wipe(secret);
            m.signature = crypto::sign_manifest(secret, m);
            const std::string text_json = nimbrel::json::write(m);
            for (const auto& a : b.post.attachments) {
                db->store_cdn_manifest(a.cid, text_json, m.author, m.updated_at);
            }
        }
    }
    json atts = json::array();
    for (const auto& a : b.post.attachments) atts.push_back(hex(a.cid));
    co_return json{{"post_id", hex(b.id)}, {"attachments", atts}, {"timestamp_ms", b.post.timestamp_ms}};
}

asio::awaitable<json> cmd_fetch(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    network::Network& net = *n.network;
    const types::BlobId cid = id_arg(cmd, "cid");
    const NodeId peer = id_arg(cmd, "peer");
    auto fetching = network::fetch_blob_full(net, cid, peer);
    auto fetched = co_await std::move(fetching);
    json j{{"found", fetched.bytes.has_value()}};
    if (fetched.bytes) {
        j["size"] = fetched.bytes->size();
        j["hash_ok"] = blob::compute_blob_id(*fetched.bytes) == cid;
        j["newly_stored"] = network::store_verified_blob(*n.blob_store, cid, *fetched.bytes);
    }
    co_return j;
}

asio::awaitable<json> delete_or_forge(const NodeRef& node, const json& cmd, bool forged) {
    node::Node& n = *node;
    // delete: the node's own deletion, signed by the persona that wrote
    // the post. forge_delete: a deletion of someone else's post signed
    // with this node's default persona, as a hostile node would send.
    const PostId target = id_arg(cmd, "post_id");
    types::Post control;
    std::vector<types::BlobId> removed;
    {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        auto post = db->get_post(target);
        if (!post) throw Error("post not found");
        if (!forged) {
            auto persona = db->get_posting_identity(post->author);
            if (!persona) throw Error("cannot delete: not authored by a persona on this device");
            crypto::Seed seed = persona->secret_seed;
            crypto::Wiped wipe(seed);
            crypto::wipe(persona->secret_seed);
            control = control::build_delete_control_post(persona->node_id, seed, target);
            removed = db->delete_blobs_for_post(target);
            for (const auto& cid : removed) {
                try {
                    db->cleanup_cdn_for_blob(cid);
                } catch (const std::exception&) {
                }
            }
        } else {
            crypto::Seed seed = n.default_posting_secret;
            crypto::Wiped wipe(seed);
            control = control::build_delete_control_post(n.default_posting_id, seed, target);
        }
    }
    for (const auto& cid : removed) n.blob_store->delete_blob(cid);
    const PostId control_id = content::compute_post_id(control);
    const types::VisibilityIntent intent{types::VisibilityIntent::Control{}};
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    db->store_post_with_intent(control_id, control, types::PostVisibility{types::PostVisibility::Public{}},
                               intent);
    // A hostile node keeps and serves its forgery without applying it
    // (this node's own intake would refuse it, as every honest one does).
    if (!forged) control::apply_control_post_if_applicable(*db, control, intent);
    co_return json{{"control_post_id", hex(control_id)}, {"blobs_removed", removed.size()}};
}

asio::awaitable<json> cmd_profile(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const std::string display_name = text_arg(cmd, "name");
    const std::string bio = text_arg(cmd, "bio");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    std::optional<types::BlobId> avatar;
    try {
        if (auto held = db->get_profile(n.default_posting_id)) avatar = held->avatar_cid;
    } catch (const std::exception&) {
    }
    crypto::Seed seed = n.default_posting_secret;
    crypto::Wiped wipe(seed);
    const types::Post post = profile::build_profile_post(n.default_posting_id, seed, display_name, bio, avatar);
    const PostId id = content::compute_post_id(post);
    const types::VisibilityIntent intent{types::VisibilityIntent::Profile{}};
    db->store_post_with_intent(id, post, types::PostVisibility{types::PostVisibility::Public{}}, intent);
    profile::apply_profile_post_if_applicable(*db, post, intent);
    co_return json{{"profile_post_id", hex(id)}};
}

asio::awaitable<json> cmd_profile_of(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const NodeId id = id_arg(cmd, "id");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    auto p = db->get_profile(id);
    if (!p) co_return json{{"found", false}};
    co_return json{{"found", true}, {"display_name", p->display_name}, {"bio", p->bio},
                   {"updated_at", p->updated_at}};
}

asio::awaitable<json> list_posts(const NodeRef& node, const json& cmd, bool one) {
    node::Node& n = *node;
    std::optional<PostId> only;
    if (one) only = id_arg(cmd, "post_id");
    std::optional<NodeId> author;
    if (cmd.contains("author")) author = id_arg(cmd, "author");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    auto identities = db->list_posting_identities();
    json list = json::array();
    for (const auto& item : db->list_posts_with_visibility()) {
        if (only && item.id != *only) continue;
        if (author && item.post.author != *author) continue;
        list.push_back(post_json(item, identities, *db));
    }
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    if (only) {
        if (list.empty()) co_return json{{"found", false}};
        json j = list[0];
        j["found"] = true;
        co_return j;
    }
    co_return json{{"posts", list}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("follow", cmd_follow);
    table.add("post", cmd_post);
    table.add("fetch", cmd_fetch);
    table.add("delete", [](const NodeRef& node, const json& cmd) { return delete_or_forge(node, cmd, false); });
    table.add("forge_delete", [](const NodeRef& node, const json& cmd) { return delete_or_forge(node, cmd, true); });
    table.add("profile", cmd_profile);
    table.add("profile_of", cmd_profile_of);
    table.add("posts", [](const NodeRef& node, const json& cmd) { return list_posts(node, cmd, false); });
    table.add("get", [](const NodeRef& node, const json& cmd) { return list_posts(node, cmd, true); });
});

}  // namespace

}  // namespace nimbrel::e2e

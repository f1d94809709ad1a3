/*
 * Carries out the test node's JSON commands against a running node, from posts and circles to
 * pushes, pulls and timed waits. Driver::run parses a line, hands it to dispatch and turns its
 * result or its exception into the reply; dispatch compares the name with one branch after
 * another. The branches share the node, and they take a storage handle when they need one, in
 * several cases inside a block so that it is released before network or file work. Secrets are
 * copied into locals that are wiped when their scope ends.
 */
#include "e2e_commands.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::e2e {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;
using types::PostId;

namespace {

std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

// The key is tested before cmd[key] is read, because indexing a const JSON object with an absent
// key is undefined. An absent or non-string value gives "missing", and a string that does not
// parse gives "bad id".
types::Id32 id_arg(const json& cmd, const char* key) {
    if (!cmd.contains(key) || !cmd[key].is_string()) throw Error(std::string("missing ") + key);
    auto id = types::id_from_hex(cmd[key].get<std::string>());
    if (!id) throw Error(std::string("bad id in ") + key);
    return *id;
}

// The fallback stands in for an absent key only; a value that is present but not a string throws
// from the JSON library, and the command fails.
std::string text_arg(const json& cmd, const char* key, std::string fallback = {}) {
    if (!cmd.contains(key)) return fallback;
    return cmd[key].get<std::string>();
}

// The system clock is used so that start_us from a push and at_us from a wait on another node can
// be subtracted. Durations and deadlines inside one command use the steady clock instead.
std::uint64_t wall_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Attachment bytes that differ from post to post.
crypto::Bytes attachment_bytes(std::size_t size, std::uint64_t seed) {
    // Size and seed determine the bytes completely, so what makes two attachments differ is the
    // seed the caller passes.
    crypto::Bytes bytes(size);
    std::mt19937_64 gen(seed);
    std::size_t i = 0;
    // Copies whole words while eight bytes still fit. For size 11 that is one word, leaving i at 8
    // and three bytes for the loop below.
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // The remaining bytes take one draw each and keep its low 8 bits; a size that is a multiple of
    // eight skips this.
    for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(gen());
    return bytes;
}

// A new random content key per call. The post command uses one such key for both the text and the
// attachment of a post.
crypto::Cek fresh_cek() {
    crypto::Cek cek;
    randombytes_buf(cek.data(), cek.size());
    return cek;
}

// The network id comes first, then the posting identities. The circle commands pass this list to
// the group key look-up, so that it finds a key belonging to this node.
std::vector<NodeId> own_ids(const node::Node& n, storage::Storage& db) {
    std::vector<NodeId> ids{n.node_id};
    for (const auto& p : db.list_posting_identities()) ids.push_back(p.node_id);
    return ids;
}

// The final return takes whatever is left after the two tests, so it relies on group encryption
// being the one remaining kind.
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
    // The pointer form of get_if tests and extracts in one step; null means that the post is not
    // of this kind and falls through to the group case.
    if (const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&v)) {
        // Identities are tried in order and the first that opens the post wins. Both an empty
        // result and an exception mean "not this one", so a single failing identity does not end
        // the search.
        for (const auto& identity : identities) {
            // The copy is made inside the loop so that its guard wipes it at the end of each
            // round, including the round that returns the text.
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
    // std::get throws if the value holds something else, so this relies on public and Encrypted
    // having been dealt with above.
    const auto& group = std::get<types::PostVisibility::GroupEncrypted>(v);
    const auto seeds = db.get_all_group_seeds_map();
    // The key is the pair of group and epoch, because a rotation brings a new seed. A node that
    // holds epoch 2 of a group still cannot read a post sealed at epoch 1 without that earlier
    // seed.
    auto it = seeds.find({group.group_id, group.epoch});
    if (it == seeds.end()) return std::nullopt;
    // The map's value is a pair of seed and public key. The guard wipes this local copy of the
    // seed.
    crypto::Seed seed = it->second.first;
    crypto::Wiped wipe(seed);
    crypto::PublicKey public_key = it->second.second;
    try {
        // A failure to decrypt makes the post unreadable rather than failing the command, so one
        // damaged post does not spoil a whole listing.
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
    // Worked out once and used twice below, so that the readable flag and the presence of the text
    // key cannot disagree.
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

// Collects a post while the "post" command builds it. The id is filled in last, since it is
// computed from the finished post.
struct BuiltPost {
    PostId id{};
    types::Post post;
    types::PostVisibility visibility;
    types::VisibilityIntent intent;
};

}  // namespace

json Driver::info() const {
    json j{{"ok", true},
           {"ready", true},
           {"node_id", hex(node_->node_id)},
           {"posting_id", hex(node_->default_posting_id)},
           {"port", node_->network->bound_port()}};
    // The address key is there only when the node has a bind address. Its form, with the port
    // after the last colon, is the one the "connect" command takes apart again.
    if (node_->network->bind_addr) {
        j["addr"] = node_->network->bind_addr->address().to_string() + ":" +
                    std::to_string(node_->network->bound_port());
    }
    return j;
}

asio::awaitable<void> Driver::close() {
    auto closing = node_->close();
    co_await std::move(closing);
}

asio::awaitable<json> Driver::run(std::string line) {
    // cmd lives in this coroutine's frame until the reply is made, which dispatch needs because it
    // takes the command by reference.
    json cmd;
    try {
        cmd = json::parse(line);
    } catch (const std::exception& e) {
        co_return json{{"ok", false}, {"error", std::string("bad command: ") + e.what()}};
    }
    json result;
    std::optional<std::string> error;
    try {
        auto dispatching = dispatch(cmd);
        result = co_await std::move(dispatching);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The error is carried out of the handler in an optional and answered here, so whatever result
    // held is dropped when the command failed.
    if (error) co_return json{{"ok", false}, {"error", *error}};
    // Works on an object, which is what the branches of dispatch return.
    result["ok"] = true;
    co_return result;
}

// Compares the name with the branches in order. A branch that matches ends in co_return or an
// exception, so the throw at the end is reached just for names that none of them took.
asio::awaitable<json> Driver::dispatch(const json& cmd) {
    // On JSON that is not an object, or a "cmd" that is not a string, value() throws, and run
    // reports it as a failed command.
    const std::string name = cmd.value("cmd", "");
    node::Node& n = *node_;
    network::Network& net = *n.network;

    if (name == "info") co_return info();

    if (name == "connect") {
        transport::EndpointAddr addr;
        addr.node_id = id_arg(cmd, "peer");
        const std::string text = text_arg(cmd, "addr");
        // The last colon separates the port, so an IPv6 address keeps its own colons: "::1:4000"
        // splits into "::1" and 4000.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw Error("bad addr");
        addr.direct_addresses.insert(asio::ip::udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                                                             static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))));
        const network::Outbound out = network::outbound_of(net);
        // The address goes along with the id, so the connection does not depend on the node having
        // learned where the peer is.
        auto connecting = network::connect_to_peer(out, addr.node_id, addr);
        co_await std::move(connecting);
        co_return json::object();
    }

    if (name == "follow") {
        const NodeId id = id_arg(cmd, "id");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        // Writes the follow into the database and does nothing else; no connection is made and no
        // posts are requested.
        db->add_follow(id);
        co_return json::object();
    }

    if (name == "post") {
        // The steps of the node's post creation: the key mode from the
        // audience, attachments stored (sealed for a non-public post), the
        // content encrypted, the post stored with its intent, its blob rows
        // and the signed author manifest of each attachment.
        const std::string mode = text_arg(cmd, "mode", "public");
        const std::string text = text_arg(cmd, "text");
        const std::size_t attach = cmd.value("attach", std::size_t{0});
        BuiltPost b;
        b.post.author = n.default_posting_id;
        // This one time is used again for the blob rows and the manifest, so that they agree with
        // the post.
        b.post.timestamp_ms = n.clock->now_ms();
        // Whether a key is set decides the later steps: without one the post is public and stored
        // as it is, with one both the text and the attachment are sealed.
        std::optional<crypto::Cek> cek;
        std::vector<NodeId> recipients;
        // Keeps the group's record and seed beyond the storage handle that the circle branch takes
        // and releases.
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
            // Refused before the attachment is stored or a key is drawn, so nothing is left
            // behind.
            if (recipients.empty()) throw Error("no recipients resolved for this visibility");
            b.intent.value = types::VisibilityIntent::Direct{recipients};
            cek = fresh_cek();
        } else if (mode == "circle") {
            const std::string circle = text_arg(cmd, "circle");
            b.intent.value = types::VisibilityIntent::Circle{circle};
            auto getting = n.storage->get();
            auto db = co_await std::move(getting);
            // The look-up is limited to the node's own ids. Both the record and the seed of its
            // current epoch must be held, as posting needs the seed and not just the public key.
            const auto ids = own_ids(n, *db);
            auto record = db->get_group_key_by_circle(circle, ids);
            if (!record) throw Error("circle has no group key");
            auto seed = db->get_group_seed(record->group_id, record->epoch);
            if (!seed) throw Error("circle has no group seed");
            // A circle post sets group and cek together, which is why the sealing step below has
            // to test group first.
            group = GroupMode{*record, *seed};
            cek = fresh_cek();
        } else {
            throw Error("unknown mode");
        }
        if (attach > 0) {
            // The random word keeps two posts made in the same millisecond from getting the same
            // attachment.
            auto plain = attachment_bytes(attach, b.post.timestamp_ms ^ randombytes_random());
            crypto::Bytes stored = cek ? crypto::encrypt_bytes_with_cek(plain, *cek) : std::move(plain);
            // The id and the recorded size belong to the bytes as stored. For a sealed attachment
            // that is the ciphertext, so the cid checks what a peer transfers without needing the
            // key.
            const types::BlobId cid = blob::compute_blob_id(stored);
            // The file is written before the database rows further down, so a row is not recorded
            // ahead of its file.
            n.blob_store->store(cid, stored);
            b.post.attachments.push_back({cid, "application/octet-stream", stored.size()});
        }
        // Must be tested ahead of cek, which is set here too; the other way round a circle post
        // would be sealed for an empty recipient list.
        if (group) {
            crypto::PublicKey public_key = group->record.group_public_key;
            // The same content key that sealed the attachment seals the text, so a reader who
            // unwraps it for one can open the other.
            auto sealed = crypto::encrypt_post_for_group_with_cek(text, *cek, group->seed, public_key);
            b.post.content = std::move(sealed.content);
            b.visibility.value = types::PostVisibility::GroupEncrypted{group->record.group_id, group->record.epoch,
                                                                       std::move(sealed.wrapped_cek)};
            // The group seed has no scope guard in this struct, so it is wiped by hand right after
            // its last use.
            crypto::wipe(group->seed);
        } else if (cek) {
            crypto::Seed secret = n.default_posting_secret;
            crypto::Wiped wipe(secret);
            // The persona's secret is needed because the content key is wrapped per recipient by
            // the author; the wrapped keys come back as the recipients of the visibility.
            auto sealed = crypto::encrypt_post_with_cek(text, *cek, secret, n.default_posting_id, recipients);
            b.post.content = std::move(sealed.content);
            b.visibility.value = types::PostVisibility::Encrypted{std::move(sealed.recipients)};
        } else {
            b.post.content = text;
            b.visibility.value = types::PostVisibility::Public{};
        }
        // Comes after both uses of the key, for the attachment and for the text, and before the
        // post is stored.
        if (cek) crypto::wipe(*cek);
        // The id is the hash of the post, so content and attachments must be in place by now and
        // must not change afterwards.
        b.id = content::compute_post_id(b.post);
        // Fetched before the storage handle is taken, so the handle is held for the database work
        // alone.
        std::vector<std::string> addresses = net.our_addresses();
        {
            auto getting = n.storage->get();
            auto db = co_await std::move(getting);
            // The post row goes in first, followed by the blob rows that refer to its id and then
            // the manifests.
            db->store_post_with_intent(b.id, b.post, b.visibility, b.intent);
            for (const auto& a : b.post.attachments) {
                db->record_blob(a.cid, b.id, b.post.author, a.size_bytes, a.mime_type, b.post.timestamp_ms);
                db->pin_blob(a.cid);
            }
            if (!b.post.attachments.empty()) {
                // The neighbourhood comes as a pair, and its first half becomes previous_posts.
                // The second half is not used, as the manifest is for a post being made now.
                auto neighbours = db->get_author_post_neighborhood(b.post.author, b.post.timestamp_ms, 10);
                types::AuthorManifest m;
                m.post_id = b.id;
                m.author = b.post.author;
                m.author_addresses = addresses;
                m.created_at = m.updated_at = b.post.timestamp_ms;
                m.previous_posts = std::move(neighbours.first);
                crypto::Seed secret = n.default_posting_secret;
                crypto::Wiped wipe(secret);
                // Signed after the other fields are set and before the JSON is written. A field
                // changed after this point would make the signature fail to verify, and JSON
                // written earlier would lack it.
                m.signature = crypto::sign_manifest(secret, m);
                const std::string text_json = nimbrel::json::write(m);
                // The manifest belongs to the post, so the same text is filed under the id of each
                // attachment, where "push" finds it.
                for (const auto& a : b.post.attachments) {
                    db->store_cdn_manifest(a.cid, text_json, m.author, m.updated_at);
                }
            }
        }
        json atts = json::array();
        for (const auto& a : b.post.attachments) atts.push_back(hex(a.cid));
        co_return json{{"post_id", hex(b.id)}, {"attachments", atts}, {"timestamp_ms", b.post.timestamp_ms}};
    }

    if (name == "bulk") {
        // Many small public posts in one transaction, times in the past.
        const std::uint64_t count = cmd.value("count", std::uint64_t{0});
        // Puts the whole batch before the present. With count 500 and a clock at 1000000 the base
        // is 998500, so the times run from 998500 to 998999 and the newest lies 1001 ms back.
        const std::uint64_t base = n.clock->now_ms() - count - 1000;
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        const types::VisibilityIntent intent{types::VisibilityIntent::Public{}};
        const types::PostVisibility visibility{types::PostVisibility::Public{}};
        // A single transaction spares a commit per post. The callback does not await, so the
        // transaction is not left open across a suspension.
        db->transaction([&] {
            for (std::uint64_t i = 0; i < count; ++i) {
                types::Post post;
                post.author = n.default_posting_id;
                // The running number, like the time, differs from post to post within the batch,
                // so the posts hash to different ids.
                post.content = "bulk post " + std::to_string(i);
                post.timestamp_ms = base + i;
                db->store_post_with_intent(content::compute_post_id(post), post, visibility, intent);
            }
        });
        co_return json{{"stored", count}};
    }

    if (name == "push") {
        // The manifests of the post's attachments, each in a ManifestPush of
        // one entry: to the named peer, or to the blob's recorded holders.
        const PostId post_id = id_arg(cmd, "post_id");
        // Filled while the storage handle is held and sent after it is released, so slow peers do
        // not keep the storage busy.
        std::vector<std::pair<types::BlobId, types::CdnManifest>> pushes;
        {
            auto getting = n.storage->get();
            auto db = co_await std::move(getting);
            auto post = db->get_post(post_id);
            if (!post) throw Error("post not found");
            for (const auto& a : post->attachments) {
                auto text = db->get_cdn_manifest(a.cid);
                // Attachments without a manifest, or with one that does not parse, are passed over
                // without an error. The "manifests" count in the reply shows how many were left to
                // send.
                if (!text) continue;
                auto stored = storage::read_stored_manifest(*text);
                if (!stored) continue;
                types::CdnManifest cdn;
                cdn.author_manifest = stored->author_manifest();
                // This node is named both as the host of the blob and as its source, with the same
                // addresses; the author's signed part is taken over unchanged.
                cdn.host = n.node_id;
                cdn.host_addresses = net.our_addresses();
                cdn.source = n.node_id;
                cdn.source_addresses = cdn.host_addresses;
                pushes.emplace_back(a.cid, std::move(cdn));
            }
        }
        // Taken after the database work and before the first send, so the delay measured up to a
        // peer's at_us leaves out the preparation here.
        const std::uint64_t start_us = wall_us();
        std::size_t reached = 0;
        if (cmd.contains("peer")) {
            const NodeId peer = id_arg(cmd, "peer");
            for (auto& p : pushes) {
                protocol::ManifestPushPayload payload;
                payload.manifests.push_back({p.first, p.second});
                auto sending = network::send_to_peer_uni(net, peer, protocol::MessageType::ManifestPush, payload);
                co_await std::move(sending);
                // Counts sends that returned without an exception. It does not say that the peer
                // stored the manifest; a send that throws ends the command.
                ++reached;
            }
        } else {
            for (auto& p : pushes) {
                auto pushing = network::push_manifest_to_downstream(net, p.first, p.second);
                // Adds up what the pushes return, one per manifest, so a peer that takes two
                // manifests can be counted twice.
                reached += co_await std::move(pushing);
            }
        }
        co_return json{{"manifests", pushes.size()}, {"reached", reached}, {"start_us", start_us}};
    }

    if (name == "pull") {
        const NodeId peer = id_arg(cmd, "peer");
        const auto started = std::chrono::steady_clock::now();
        auto pulling = network::pull_from_peer(net, peer);
        // The counts come from the pull itself; the elapsed time covers its network exchange
        // together with the handling of what it brought.
        const auto stats = co_await std::move(pulling);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        co_return json{{"new_posts", stats.new_posts}, {"visibility_updates", stats.visibility_updates},
                       {"elapsed_ms", ms}};
    }

    if (name == "fetch") {
        const types::BlobId cid = id_arg(cmd, "cid");
        const NodeId peer = id_arg(cmd, "peer");
        // Asks the one named peer and has no fallback. A peer without the blob gives found false,
        // while a failed exchange may arrive as an exception and end the command.
        auto fetching = network::fetch_blob_full(net, cid, peer);
        auto fetched = co_await std::move(fetching);
        json j{{"found", fetched.bytes.has_value()}};
        if (fetched.bytes) {
            j["size"] = fetched.bytes->size();
            j["hash_ok"] = blob::compute_blob_id(*fetched.bytes) == cid;
            // This works on the blob store alone; no blob row or pin is written here, so the
            // "blob" command sees the result while the database does not change.
            j["newly_stored"] = network::store_verified_blob(*n.blob_store, cid, *fetched.bytes);
        }
        co_return j;
    }

    if (name == "blob") {
        // What the blob store holds under the id, checked against it.
        const types::BlobId cid = id_arg(cmd, "cid");
        // Reads the file store directly and takes no storage handle, so it also finds bytes that
        // have no database row.
        auto bytes = n.blob_store->get(cid);
        json j{{"found", bytes.has_value()}};
        if (bytes) {
            j["size"] = bytes->size();
            j["hash_ok"] = blob::compute_blob_id(*bytes) == cid;
        }
        co_return j;
    }

    if (name == "delete" || name == "forge_delete") {
        // delete: the node's own deletion, signed by the persona that wrote
        // the post. forge_delete: a deletion of someone else's post signed
        // with this node's default persona, as a hostile node would send.
        const PostId target = id_arg(cmd, "post_id");
        // Declared outside the block because the signed post and the removed ids are used after
        // the first storage handle has been released.
        types::Post control;
        std::vector<types::BlobId> removed;
        {
            auto getting = n.storage->get();
            auto db = co_await std::move(getting);
            auto post = db->get_post(target);
            if (!post) throw Error("post not found");
            if (name == "delete") {
                // The persona is looked up by the author of the post, not assumed to be the
                // default one, so posts by other identities of this node can be deleted too.
                auto persona = db->get_posting_identity(post->author);
                if (!persona) throw Error("cannot delete: not authored by a persona on this device");
                crypto::Seed seed = persona->secret_seed;
                crypto::Wiped wipe(seed);
                // The looked-up record is wiped once the guarded copy exists; after this just its
                // node_id may be used.
                crypto::wipe(persona->secret_seed);
                control = control::build_delete_control_post(persona->node_id, seed, target);
                // Drops the blob records first and gives back their ids; the files themselves
                // follow once the handle is released.
                removed = db->delete_blobs_for_post(target);
                for (const auto& cid : removed) {
                    try {
                        // A failure to tidy up after one blob is ignored so that the others, and
                        // the deletion itself, still go ahead.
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
        // For a forged deletion the list is empty, so no file is touched and the reply says 0.
        for (const auto& cid : removed) n.blob_store->delete_blob(cid);
        const PostId control_id = content::compute_post_id(control);
        const types::VisibilityIntent intent{types::VisibilityIntent::Control{}};
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        // The control post is stored in both cases, so that it can be passed on to peers. Applying
        // it afterwards is what carries out the deletion on this node.
        db->store_post_with_intent(control_id, control, types::PostVisibility{types::PostVisibility::Public{}},
                                   intent);
        // A hostile node keeps and serves its forgery without applying it
        // (this node's own intake would refuse it, as every honest one does).
        if (name == "delete") control::apply_control_post_if_applicable(*db, control, intent);
        co_return json{{"control_post_id", hex(control_id)}, {"blobs_removed", removed.size()}};
    }

    if (name == "profile") {
        const std::string display_name = text_arg(cmd, "name");
        const std::string bio = text_arg(cmd, "bio");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        std::optional<types::BlobId> avatar;
        try {
            // The avatar of the current profile is carried into the new one, because the profile
            // post is built whole and would otherwise lose it. When none can be read, the profile
            // is published without an avatar.
            if (auto held = db->get_profile(n.default_posting_id)) avatar = held->avatar_cid;
        } catch (const std::exception&) {
        }
        crypto::Seed seed = n.default_posting_secret;
        crypto::Wiped wipe(seed);
        const types::Post post = profile::build_profile_post(n.default_posting_id, seed, display_name, bio, avatar);
        const PostId id = content::compute_post_id(post);
        const types::VisibilityIntent intent{types::VisibilityIntent::Profile{}};
        // Stored with a Profile intent first, so that peers can receive it, and applied below so
        // that this node's own profile_of shows it at once.
        db->store_post_with_intent(id, post, types::PostVisibility{types::PostVisibility::Public{}}, intent);
        profile::apply_profile_post_if_applicable(*db, post, intent);
        co_return json{{"profile_post_id", hex(id)}};
    }

    if (name == "profile_of") {
        const NodeId id = id_arg(cmd, "id");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        auto p = db->get_profile(id);
        // An unknown profile is a normal answer, which lets a test ask again until the profile
        // post has arrived.
        if (!p) co_return json{{"found", false}};
        co_return json{{"found", true}, {"display_name", p->display_name}, {"bio", p->bio},
                       {"updated_at", p->updated_at}};
    }

    if (name == "circle_create") {
        // The circle and its first group key at epoch 1, administered by the
        // default persona (which authors and signs the key distributions).
        const std::string circle = text_arg(cmd, "name");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        db->create_circle(circle);
        auto pair = crypto::generate_group_keypair();
        // Set up straight after the key pair is made, so the seed is wiped also when a later
        // database call throws.
        crypto::Wiped wipe(pair.seed);
        types::GroupKeyRecord record;
        // The group id is derived from the first public key and then stays. "circle_remove"
        // changes the epoch and the public key but keeps this id, so posts of different epochs
        // still belong to one group.
        record.group_id = crypto::compute_group_id(pair.public_key);
        record.circle_name = circle;
        record.epoch = 1;
        record.group_public_key = pair.public_key;
        record.admin = n.default_posting_id;
        record.created_at = static_cast<std::int64_t>(n.clock->now_ms());
        db->create_group_key(record, pair.seed);
        // The seed is also filed under group and epoch, the pair by which the "post" command asks
        // for it.
        db->store_group_seed(record.group_id, 1, pair.seed);
        crypto::Seed secret = n.default_posting_secret;
        crypto::Wiped wipe_secret(secret);
        // The persona wraps the seed for itself as well, since it is a member of its own group
        // without being added to the circle.
        auto own = crypto::wrap_group_key_for_member(secret, n.default_posting_id, pair.seed);
        db->store_group_member_key(record.group_id, {n.default_posting_id, 1, std::move(own)});
        co_return json{{"group_id", hex(record.group_id)}};
    }

    if (name == "circle_add") {
        const std::string circle = text_arg(cmd, "name");
        const NodeId member = id_arg(cmd, "member");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        // The membership is written before the key look-ups, so a reply of distributed false still
        // means that the member is now in the circle.
        db->add_circle_member(circle, member);
        const auto ids = own_ids(n, *db);
        auto record = db->get_group_key_by_circle(circle, ids);
        if (!record) co_return json{{"distributed", false}};
        auto seed = db->get_group_seed(record->group_id, record->epoch);
        if (!seed) co_return json{{"distributed", false}};
        crypto::Seed group_seed = *seed;
        crypto::Wiped wipe_group(group_seed);
        crypto::Seed secret = n.default_posting_secret;
        crypto::Wiped wipe_secret(secret);
        // The new member gets the seed of the current epoch. If that is epoch 3, this brings no
        // seed for epochs 1 and 2, so posts sealed under those stay closed to them.
        db->store_group_member_key(record->group_id,
                                   {member, record->epoch, crypto::wrap_group_key_for_member(secret, member, group_seed)});
        const std::vector<NodeId> to{member};
        auto dist = group_key_distribution::build_distribution_post(n.default_posting_id, secret, *record, group_seed, to);
        // The distribution post is stored and not sent from here. The member has to receive it by
        // a sync and apply it, for which "keys" exists, before circle posts become readable.
        db->store_post_with_intent(dist.post_id, dist.post, dist.visibility,
                                   types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
        co_return json{{"distributed", true}, {"epoch", record->epoch}, {"distribution_post_id", hex(dist.post_id)}};
    }

    if (name == "circle_remove") {
        // The member out, then a new epoch whose seed only those who stay get.
        const std::string circle = text_arg(cmd, "name");
        const NodeId member = id_arg(cmd, "member");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        // Has to come before the member list is read, so that the rotation below leaves this
        // member out. It also stands when no group key is found and the reply is rotated false.
        db->remove_circle_member(circle, member);
        const auto ids = own_ids(n, *db);
        auto record = db->get_group_key_by_circle(circle, ids);
        if (!record) co_return json{{"rotated", false}};
        auto members = db->get_circle_members(circle);
        // The default persona is not entered in the circle by "circle_create", so it is added here
        // if absent; without this it would get no member key for the new epoch.
        if (std::find(members.begin(), members.end(), n.default_posting_id) == members.end()) {
            members.push_back(n.default_posting_id);
        }
        crypto::Seed secret = n.default_posting_secret;
        crypto::Wiped wipe_secret(secret);
        auto rotated = crypto::rotate_group_key(secret, record->epoch, members);
        // Guards the new seed from here on, through the database writes and the building of the
        // distribution post.
        crypto::Wiped wipe_rotated(rotated.seed);
        // The record moves to the new epoch, and the seed is filed under it next. Seeds of earlier
        // epochs are not touched, so older posts remain readable here.
        db->update_group_epoch(record->group_id, rotated.epoch, rotated.public_key, rotated.seed);
        db->store_group_seed(record->group_id, rotated.epoch, rotated.seed);
        std::vector<NodeId> recipients;
        for (const auto& k : rotated.member_keys) {
            db->store_group_member_key(record->group_id, k);
            // The persona keeps its own member key but needs no distribution. With two remaining
            // members, three keys are stored and two recipients are named.
            if (k.member != n.default_posting_id) recipients.push_back(k.member);
        }
        json j{{"rotated", true}, {"epoch", rotated.epoch}};
        // When nobody but the persona is left, the rotation still stands, but there is no post to
        // build and the reply has no distribution_post_id.
        if (!recipients.empty()) {
            // A copy of the record as read before the rotation, which still has the old epoch and
            // public key; both must be replaced, or the post would announce the new seed under the
            // old epoch.
            types::GroupKeyRecord next = *record;
            next.epoch = rotated.epoch;
            next.group_public_key = rotated.public_key;
            auto dist =
                group_key_distribution::build_distribution_post(n.default_posting_id, secret, next, rotated.seed, recipients);
            db->store_post_with_intent(dist.post_id, dist.post, dist.visibility,
                                       types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
            j["distribution_post_id"] = hex(dist.post_id);
        }
        co_return j;
    }

    if (name == "keys") {
        // Applies the held key-distribution posts, as the node's sync does.
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        auto identities = db->list_posting_identities();
        // The identities' secrets are needed to open distributions addressed to them, so they are
        // wiped only after this call. The result tells a test whether the expected keys took
        // effect.
        const std::size_t applied = group_key_distribution::process_pending(*db, identities);
        for (auto& identity : identities) crypto::wipe(identity.secret_seed);
        co_return json{{"applied", applied}};
    }

    if (name == "posts" || name == "get") {
        // "get" requires post_id and returns one post with a found flag; "posts" returns a list.
        // The optional author filter applies to both.
        std::optional<PostId> only;
        if (name == "get") only = id_arg(cmd, "post_id");
        std::optional<NodeId> author;
        if (cmd.contains("author")) author = id_arg(cmd, "author");
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        // Loaded once and tried on the encrypted posts in the loop, then wiped below before the
        // reply is put together.
        auto identities = db->list_posting_identities();
        json list = json::array();
        for (const auto& item : db->list_posts_with_visibility()) {
            // Both filters run before post_json, so posts that are not wanted are not decrypted.
            if (only && item.id != *only) continue;
            if (author && item.post.author != *author) continue;
            list.push_back(post_json(item, identities, *db));
        }
        for (auto& identity : identities) crypto::wipe(identity.secret_seed);
        if (only) {
            // The post may be unknown here or excluded by the author filter; the reply does not
            // tell the two apart.
            if (list.empty()) co_return json{{"found", false}};
            json j = list[0];
            j["found"] = true;
            co_return j;
        }
        co_return json{{"posts", list}};
    }

    if (name == "count") {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        std::uint64_t of_author = 0;
        if (cmd.contains("author")) {
            const NodeId author = id_arg(cmd, "author");
            // The author is bound as a parameter, not written into the SQL. Without an author in
            // the command the query is skipped and of_author stays 0.
            auto st = db->db().prepare("SELECT COUNT(*) FROM posts WHERE author = ?1");
            st.bind(1, author);
            if (st.step()) of_author = st.u64(0);
        }
        co_return json{{"posts", db->post_count()}, {"of_author", of_author}};
    }

    if (name == "check") {
        // The database as it opened: SQLite's own check, and every stored
        // post whole (its id is the hash of what is stored).
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        std::string integrity;
        {
            // SQLite answers with the single row "ok" when it finds nothing wrong and with rows
            // describing problems otherwise. The first row is enough to tell them apart.
            auto st = db->db().prepare("PRAGMA integrity_check");
            if (st.step()) integrity = st.text(0);
        }
        std::uint64_t posts = 0;
        std::uint64_t torn = 0;
        for (const auto& item : db->list_posts_with_visibility()) {
            ++posts;
            // Recomputing the id from the stored fields catches a post that was written in part or
            // changed, which the SQLite check of the file's structure would not notice.
            if (!content::verify_post_id(item.id, item.post)) ++torn;
        }
        co_return json{{"integrity", integrity}, {"posts", posts}, {"torn", torn}};
    }

    if (name == "wait_post") {
        // Polls the database until the post is held; the wall-clock time in
        // microseconds at which it was first seen.
        const PostId id = id_arg(cmd, "post_id");
        const auto limit = std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
        // Measured on the steady clock, so that a change of the system time does not shorten or
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        // The database is looked at before the deadline is tested, so even timeout_ms 0 makes one
        // look, and a post that arrives during the last pause is still found.
        for (;;) {
            bool held = false;
            {
                // The handle is taken anew per look and released before the pause, which leaves
                // the storage free for the work that is to bring the post.
                auto getting = n.storage->get();
                auto db = co_await std::move(getting);
                held = db->get_post(id).has_value();
            }
            if (held) co_return json{{"found", true}, {"at_us", wall_us()}};
            if (std::chrono::steady_clock::now() >= deadline) co_return json{{"found", false}};
            // The pause bounds how finely at_us can tell the arrival: a post is noticed about half
            // a millisecond late, plus the time of the look itself.
            timer.expires_after(std::chrono::microseconds(500));
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
    }

    if (name == "wait_blob") {
        const types::BlobId cid = id_arg(cmd, "cid");
        const auto limit = std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        // Looks at the blob store and not the database, so it ends when the file is there, whether
        // or not a row has been recorded. The store is asked before the deadline is tested.
        while (!n.blob_store->has(cid)) {
            if (std::chrono::steady_clock::now() >= deadline) co_return json{{"found", false}};
            // Ten times the pause of "wait_post", so at_us may lag the arrival by about 5 ms,
            // which matters when the two are compared.
            timer.expires_after(std::chrono::milliseconds(5));
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
        co_return json{{"found", true}, {"at_us", wall_us()}};
    }

    // A command without "cmd" also ends here, with an empty name in the message; run turns the
    // exception into a reply with ok false.
    throw Error("unknown command: " + name);
}

}  // namespace nimbrel::e2e

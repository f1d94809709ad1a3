// The test node's commands for links, transfers and checks: info, connect,
// pull, push, blob, count, check, the waits, and bulk (many small posts
// stored at once for the pull tests).
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command_args.hpp"
#include "command_table.hpp"
#include "driver.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;
using types::PostId;

asio::awaitable<json> cmd_info(const NodeRef& node, const json&) { co_return node_info(*node); }

asio::awaitable<json> cmd_connect(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    network::Network& net = *n.network;
    transport::EndpointAddr addr;
    addr.node_id = id_arg(cmd, "peer");
    const std::string text = text_arg(cmd, "addr");
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw Error("bad addr");
    addr.direct_addresses.insert(asio::ip::udp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                                                         static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))));
    const network::Outbound out = network::outbound_of(net);
    auto connecting = network::connect_to_peer(out, addr.node_id, addr);
    co_await std::move(connecting);
    co_return json::object();
}

asio::awaitable<json> cmd_pull(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    network::Network& net = *n.network;
    const NodeId peer = id_arg(cmd, "peer");
    const auto started = std::chrono::steady_clock::now();
    auto pulling = network::pull_from_peer(net, peer);
    const auto stats = co_await std::move(pulling);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    co_return json{{"new_posts", stats.new_posts}, {"visibility_updates", stats.visibility_updates},
                   {"elapsed_ms", ms}};
}

asio::awaitable<json> cmd_push(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    network::Network& net = *n.network;
    // The manifests of the post's attachments, each in a ManifestPush of
    // one entry: to the named peer, or to the blob's recorded holders.
    const PostId post_id = id_arg(cmd, "post_id");
    std::vector<std::pair<types::BlobId, types::CdnManifest>> pushes;
    {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        auto post = db->get_post(post_id);
        if (!post) throw Error("post not found");
        for (const auto& a : post->attachments) {
            auto text = db->get_cdn_manifest(a.cid);
            if (!text) continue;
            auto stored = storage::read_stored_manifest(*text);
            if (!stored) continue;
            types::CdnManifest cdn;
            cdn.author_manifest = stored->author_manifest();
            cdn.host = n.node_id;
            cdn.host_addresses = net.our_addresses();
            cdn.source = n.node_id;
            cdn.source_addresses = cdn.host_addresses;
            pushes.emplace_back(a.cid, std::move(cdn));
        }
    }
    const std::uint64_t start_us = wall_us();
    std::size_t reached = 0;
    if (cmd.contains("peer")) {
        const NodeId peer = id_arg(cmd, "peer");
        for (auto& p : pushes) {
            protocol::ManifestPushPayload payload;
            payload.manifests.push_back({p.first, p.second});
            auto sending = network::send_to_peer_uni(net, peer, protocol::MessageType::ManifestPush, payload);
            co_await std::move(sending);
            ++reached;
        }
    } else {
        for (auto& p : pushes) {
            auto pushing = network::push_manifest_to_downstream(net, p.first, p.second);
            reached += co_await std::move(pushing);
        }
    }
    co_return json{{"manifests", pushes.size()}, {"reached", reached}, {"start_us", start_us}};
}

asio::awaitable<json> cmd_blob(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    // What the blob store holds under the id, checked against it.
    const types::BlobId cid = id_arg(cmd, "cid");
    auto bytes = n.blob_store->get(cid);
    json j{{"found", bytes.has_value()}};
    if (bytes) {
        j["size"] = bytes->size();
        j["hash_ok"] = blob::compute_blob_id(*bytes) == cid;
    }
    co_return j;
}

asio::awaitable<json> cmd_count(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    std::uint64_t of_author = 0;
    if (cmd.contains("author")) {
        const NodeId author = id_arg(cmd, "author");
        auto st = db->db().prepare("SELECT COUNT(*) FROM posts WHERE author = ?1");
        st.bind(1, author);
        if (st.step()) of_author = st.u64(0);
    }
    co_return json{{"posts", db->post_count()}, {"of_author", of_author}};
}

asio::awaitable<json> cmd_check(const NodeRef& node, const json&) {
    node::Node& n = *node;
    // The database as it opened: SQLite's own check, and every stored
    // post whole (its id is the hash of what is stored).
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    std::string integrity;
    {
        auto st = db->db().prepare("PRAGMA integrity_check");
        if (st.step()) integrity = st.text(0);
    }
    std::uint64_t posts = 0;
    std::uint64_t torn = 0;
    for (const auto& item : db->list_posts_with_visibility()) {
        ++posts;
        if (!content::verify_post_id(item.id, item.post)) ++torn;
    }
    co_return json{{"integrity", integrity}, {"posts", posts}, {"torn", torn}};
}

asio::awaitable<json> cmd_wait_post(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    // Polls the database until the post is held; the wall-clock time in
    // microseconds at which it was first seen.
    const PostId id = id_arg(cmd, "post_id");
    const auto limit = std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        bool held = false;
        {
            auto getting = n.storage->get();
            auto db = co_await std::move(getting);
            held = db->get_post(id).has_value();
        }
        if (held) co_return json{{"found", true}, {"at_us", wall_us()}};
        if (std::chrono::steady_clock::now() >= deadline) co_return json{{"found", false}};
        timer.expires_after(std::chrono::microseconds(500));
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
}

asio::awaitable<json> cmd_wait_blob(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const types::BlobId cid = id_arg(cmd, "cid");
    const auto limit = std::chrono::milliseconds(cmd.value("timeout_ms", 5000));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!n.blob_store->has(cid)) {
        if (std::chrono::steady_clock::now() >= deadline) co_return json{{"found", false}};
        timer.expires_after(std::chrono::milliseconds(5));
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
    co_return json{{"found", true}, {"at_us", wall_us()}};
}

asio::awaitable<json> cmd_bulk(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    // Many small public posts in one transaction, times in the past.
    const std::uint64_t count = cmd.value("count", std::uint64_t{0});
    const std::uint64_t base = n.clock->now_ms() - count - 1000;
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    const types::VisibilityIntent intent{types::VisibilityIntent::Public{}};
    const types::PostVisibility visibility{types::PostVisibility::Public{}};
    db->transaction([&] {
        for (std::uint64_t i = 0; i < count; ++i) {
            types::Post post;
            post.author = n.default_posting_id;
            post.content = "bulk post " + std::to_string(i);
            post.timestamp_ms = base + i;
            db->store_post_with_intent(content::compute_post_id(post), post, visibility, intent);
        }
    });
    co_return json{{"stored", count}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("info", cmd_info);
    table.add("connect", cmd_connect);
    table.add("pull", cmd_pull);
    table.add("push", cmd_push);
    table.add("blob", cmd_blob);
    table.add("count", cmd_count);
    table.add("check", cmd_check);
    table.add("wait_post", cmd_wait_post);
    table.add("wait_blob", cmd_wait_blob);
    table.add("bulk", cmd_bulk);
});

}  // namespace

}  // namespace nimbrel::e2e

// The engagement command tests: the command fixture's node, and beside it a
// bare network front on 127.0.0.1 that the tests record as a post's holder
// (with its address in the node's peer list), whose handler keeps every push
// it gets. Helpers store posts as the tests need them (public, by another
// persona, encrypted to a chosen list of participants), read the diffs the
// holder received, and add a trigger that makes one table refuse writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "network_data/node_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"
#include "support/command_fixture.hpp"

namespace nimbrel::desktop::testing {

using types::NodeId;
using types::PostId;
using Op = types::BlobHeaderDiffOp;

inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

// A loopback port that was free a moment ago (nothing listens there).
inline types::SocketAddr silent_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint();
}

class EngagementTest : public network::test::NodesFixture {
protected:
    EngagementTest() : holder(add_node()) {}

    node::Node& node() { return *f.node(); }

    template <class Fn>
    auto with_db(Fn fn) {
        return f.run([&]() -> boost::asio::awaitable<decltype(fn(std::declval<storage::Storage&>()))> {
            auto getting = node().storage->get();
            auto db = co_await std::move(getting);
            if constexpr (std::is_void_v<decltype(fn(*db))>) {
                fn(*db);
                co_return;
            } else {
                co_return fn(*db);
            }
        }());
    }

    // The holder (or any id at an address) recorded as holding `post`.
    void hold(const PostId& post, const NodeId& peer, const types::SocketAddr& addr) {
        with_db([&](storage::Storage& db) {
            db.upsert_peer(peer, {addr}, std::nullopt);
            db.touch_file_holder(post, peer, {}, storage::HolderDirection::Received);
        });
    }
    void hold(const PostId& post) { hold(post, holder.id(), *holder.addr().direct_addresses.begin()); }

    // A holder that never answers: a key nobody runs, at a loopback port nothing listens on.
    void hold_dead(const PostId& post) {
        hold(post, transport::SecretKey::generate().public_key(), silent_loopback_port());
    }

    std::vector<protocol::BlobHeaderDiffPayload> diffs() const {
        std::vector<protocol::BlobHeaderDiffPayload> out;
        for (const auto& p : holder.handler->pushes_of(protocol::MessageType::BlobHeaderDiff)) {
            out.push_back(json::read<protocol::BlobHeaderDiffPayload>(p.body));
        }
        return out;
    }

    // The one diff the holder got since `before` diffs; a test failure when
    // none comes or more than one came.
    protocol::BlobHeaderDiffPayload one_diff(std::size_t before = 0) {
        wait_for([&] { return diffs().size() > before; }, "the holder got no diff");
        auto all = diffs();
        EXPECT_EQ(all.size(), before + 1) << "more than one diff";
        return all.empty() ? protocol::BlobHeaderDiffPayload{} : all.back();
    }

    // Waits for `count` diffs in all (sends run after the command answers); a
    // test failure when fewer come or more came.
    void expect_diffs(std::size_t count) {
        wait_for([&] { return diffs().size() >= count; }, "the holder got too few diffs");
        EXPECT_EQ(diffs().size(), count) << "more diffs than expected";
    }

    // Every insert and update of `table` fails with "refused".
    void refuse_writes(const std::string& table) {
        with_db([&](storage::Storage& db) {
            db.db().exec("CREATE TRIGGER refuse_insert_" + table + " BEFORE INSERT ON " + table +
                         " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_update_" +
                         table + " BEFORE UPDATE ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        });
    }

    // A stored post; its id.
    PostId store(const types::Post& post, const types::PostVisibility& visibility) {
        const PostId id = content::compute_post_id(post);
        with_db([&](storage::Storage& db) { db.store_post_with_visibility(id, post, visibility); });
        return id;
    }
    PostId public_post(const NodeId& author, const std::string& text) {
        types::Post post;
        post.author = author;
        post.content = text;
        post.timestamp_ms = node().clock->now_ms();
        return store(post, types::PostVisibility{types::PostVisibility::Public{}});
    }
    // Encrypted by `author_seed` to `recipients` (the author is added).
    PostId encrypted_post(const crypto::Seed& author_seed, const std::vector<NodeId>& recipients,
                          const std::string& text = "a message") {
        types::Post post;
        post.author = crypto::public_key_from_seed(author_seed);
        post.timestamp_ms = node().clock->now_ms();
        auto sealed = crypto::encrypt_post(text, author_seed, post.author, recipients);
        post.content = std::move(sealed.content);
        return store(post, types::PostVisibility{types::PostVisibility::Encrypted{std::move(sealed.recipients)}});
    }

    // A persona of this installation besides the default one.
    types::PostingIdentity add_persona(const std::string& name) {
        auto key = transport::SecretKey::generate();
        types::PostingIdentity p;
        p.node_id = key.public_key();
        p.secret_seed = key.seed();
        p.display_name = name;
        with_db([&](storage::Storage& db) { db.upsert_posting_identity(p); });
        return p;
    }

    CommandFixture f;
    network::test::TestNode& holder;
};

}  // namespace nimbrel::desktop::testing

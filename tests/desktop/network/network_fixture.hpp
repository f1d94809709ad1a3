// The network command tests: the command fixture's node, and beside it bare
// network fronts on 127.0.0.1 (the node fixture of the network-data tests)
// that stand in for peers and anchors, each answering requests with what
// the test gives it. Helpers reach the node's database, link the node to a
// front and frame the replies a scripted anchor sends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "network_data/node_fixture.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/address_text.hpp"
#include "support/command_fixture.hpp"

namespace nimbrel::desktop::testing {

using types::NodeId;

inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

// A frame as a peer writes it: the type byte, the 4-byte big-endian length, the body.
inline std::vector<std::uint8_t> frame_of(protocol::MessageType type, const std::string& body) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type)};
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <class Fn>
auto on_db(CommandFixture& f, Fn fn) {
    return f.run([&]() -> boost::asio::awaitable<decltype(fn(std::declval<storage::Storage&>()))> {
        auto getting = f.node()->storage->get();
        auto db = co_await std::move(getting);
        if constexpr (std::is_void_v<decltype(fn(*db))>) {
            fn(*db);
            co_return;
        } else {
            co_return fn(*db);
        }
    }());
}

class NetworkCommandsTest : public network::test::NodesFixture {
protected:
    node::Node& node() { return *f.node(); }
    network::Network& net() { return *f.node()->network; }

    template <class Fn>
    auto db(Fn fn) {
        return on_db(f, std::move(fn));
    }

    // A mesh link from the command node to `peer`, made the way the node makes them.
    void link_to(network::test::TestNode& peer) {
        f.run([&]() -> boost::asio::awaitable<int> {
            auto connecting = network::connect_to_peer(net(), peer.id(), peer.addr());
            co_await std::move(connecting);
            co_return 0;
        }());
        wait_for([&] { return connected(peer, node().node_id); }, "the peer never held the link");
    }

    bool node_has_link(const NodeId& peer) {
        return f.run([&]() -> boost::asio::awaitable<bool> {
            connection::ConnHandle h = net().conn_handle;
            auto asking = h.is_connected(peer);
            co_return co_await std::move(asking);
        }());
    }

    types::SocketAddr first_addr(const network::test::TestNode& n) const { return *n.addr().direct_addresses.begin(); }

    CommandFixture f;
};

}  // namespace nimbrel::desktop::testing

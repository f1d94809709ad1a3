// Whole nodes on 127.0.0.x (node::test::NodesTest) for the connect cascade:
// a cascade run with virtual time moving, so that a dial to a silent
// address runs into its limit, the routes and peers rows a test stores,
// what the connection actor holds; the connect calls that pass through to
// the node's own are in forwarding_calls.hpp.
#pragma once

#include <functional>

#include "forwarding_calls.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {

class ConnectNodesTest : public NodesTest {
protected:
    // Runs `task` with virtual time moving 100 ms per short spell of real
    // I/O; its error, "" on success.
    template <class T>
    std::string outcome(asio::awaitable<T> task, std::optional<T>* value = nullptr) {
        std::string error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    error = x.what();
                }
            } else if (value) {
                *value = std::move(v);
            }
            done = true;
        });
        EXPECT_TRUE(drive_advancing([&] { return done; }, 100ms, 120s));
        if (!done) std::abort();
        return error;
    }
    std::string outcome(asio::awaitable<void> task) {
        return outcome([](asio::awaitable<void> t) -> asio::awaitable<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }

    std::string reach(TestNode& from, TestNode& target) {
        return outcome(connect_by_node_id(from.node, target->node_id));
    }

    bool linked(TestNode& a, TestNode& b) {
        connection::ConnHandle h = a.net().conn_handle;
        return run(h.is_connected(b->node_id));
    }
    bool in_session(TestNode& a, TestNode& b) {
        connection::ConnHandle h = a.net().conn_handle;
        return run(h.has_session(b->node_id));
    }
    bool marked_unreachable(TestNode& a, TestNode& b) {
        connection::ConnHandle h = a.net().conn_handle;
        return run(h.is_likely_unreachable(b->node_id));
    }
    void mark_unreachable(TestNode& a, TestNode& b) {
        connection::ConnHandle h = a.net().conn_handle;
        h.mark_unreachable(b->node_id);
        settle(20ms);
    }

    // The route `a` keeps to `target`.
    void set_route(TestNode& a, TestNode& target, std::vector<types::SocketAddr> addresses,
                   std::vector<types::PeerWithAddress> peers = {}, std::vector<NodeId> preferred = {},
                   types::SocialStatus status = types::SocialStatus::Online) {
        types::SocialRouteEntry r;
        r.status = status;
        r.node_id = target->node_id;
        r.addresses = std::move(addresses);
        r.peer_addresses = std::move(peers);
        r.preferred_tree = std::move(preferred);
        in_db(a, [&](storage::Storage& db) { db.upsert_social_route(r); });
    }
    static types::PeerWithAddress route_peer(TestNode& p, std::vector<std::string> a) {
        return {types::id_to_hex(p->node_id), std::move(a)};
    }
    static std::string addr_text(const types::SocketAddr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }
    // Drops whatever `a` keeps of `target` in its peers table.
    void forget_peer_row(TestNode& a, TestNode& target) {
        in_db(a, [&](storage::Storage& db) {
            auto st = db.db().prepare("DELETE FROM peers WHERE node_id = ?1");
            st.bind(1, target->node_id);
            st.step();
        });
    }
    std::string hex(TestNode& n) { return types::id_to_hex(n->node_id); }
};

}  // namespace nimbrel::node::test

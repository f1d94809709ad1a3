// Whole nodes on 127.0.0.x (node::test::NodesTest) for the connect cascade:
// a cascade run with virtual time moving, so that a dial to a silent
// address runs into its limit, the routes and peers rows a test stores,
// what the connection actor holds, and connect calls that pass every call
// to the node's own except where a test changes one (a punch that never gets
// through, something done between two calls).
#pragma once

#include <functional>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {

// The node's calls, each passed through; `punch` and `before_pipe` change
// the two a relay test needs to change.
class ForwardingCalls : public ConnectCalls {
public:
    explicit ForwardingCalls(std::shared_ptr<Node> node) : inner_(node_connect_calls(std::move(node))) {}

    // Whether hole punches reach the network (false: none gets through).
    bool punch_gets_through = true;
    std::function<asio::awaitable<void>()> before_pipe;

    runtime::Clock& clock() override { return inner_->clock(); }
    asio::awaitable<bool> is_connected(NodeId p) override { return inner_->is_connected(p); }
    asio::awaitable<bool> has_session(NodeId p) override { return inner_->has_session(p); }
    asio::awaitable<bool> is_likely_unreachable(NodeId p) override { return inner_->is_likely_unreachable(p); }
    asio::awaitable<std::optional<std::string>> resolve_address(NodeId t) override { return inner_->resolve_address(t); }
    asio::awaitable<std::vector<connection::RelayCandidate>> find_relays_for(NodeId t) override {
        return inner_->find_relays_for(t);
    }
    asio::awaitable<types::NatProfile> our_nat_profile() override { return inner_->our_nat_profile(); }
    asio::awaitable<void> add_session(NodeId p, transport::Connection c, types::SessionReachMethod m) override {
        return inner_->add_session(p, std::move(c), m);
    }
    void mark_unreachable(NodeId p) override { inner_->mark_unreachable(p); }
    void mark_reachable(NodeId p) override { inner_->mark_reachable(p); }
    asio::awaitable<std::optional<types::SocialRouteEntry>> get_social_route(NodeId t) override {
        return inner_->get_social_route(t);
    }
    asio::awaitable<bool> is_relay_cooldown(NodeId t, std::uint64_t w) override { return inner_->is_relay_cooldown(t, w); }
    asio::awaitable<types::NatProfile> get_peer_nat_profile(NodeId t) override { return inner_->get_peer_nat_profile(t); }
    asio::awaitable<void> record_relay_miss(NodeId t) override { return inner_->record_relay_miss(t); }
    asio::awaitable<transport::EndpointAddr> parse_connect_string(std::string s) override {
        return inner_->parse_connect_string(std::move(s));
    }
    asio::awaitable<void> connect_to_peer(NodeId p, transport::EndpointAddr a) override {
        return inner_->connect_to_peer(p, std::move(a));
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(NodeId t) override {
        return inner_->addr_from_storage(t);
    }
    asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId t) override { return inner_->worm_lookup(t); }
    asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce(NodeId r, NodeId t,
                                                                               std::uint8_t ttl) override {
        return inner_->send_relay_introduce(r, t, ttl);
    }
    asio::awaitable<std::optional<transport::Connection>> hole_punch(NodeId t, std::vector<std::string> a,
                                                                     types::NatProfile own,
                                                                     types::NatProfile theirs) override {
        if (!punch_gets_through) co_return std::nullopt;
        auto punching = inner_->hole_punch(t, std::move(a), own, theirs);
        co_return co_await std::move(punching);
    }
    asio::awaitable<protocol::BiStream> open_session_relay(NodeId r, NodeId t, protocol::RequestId id) override {
        if (before_pipe) {
            auto before = before_pipe();
            co_await std::move(before);
        }
        auto opening = inner_->open_session_relay(r, t, id);
        co_return co_await std::move(opening);
    }

private:
    std::shared_ptr<ConnectCalls> inner_;
};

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

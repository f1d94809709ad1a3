// The connect calls as the node makes them. Each database call takes one
// pooled connection for its one read or write and gives it back before
// returning.
#include "nimbrel/node/connect_by_id_calls.hpp"

#include <utility>

#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/peer_lookup.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/relay_stage.hpp"
#include "nimbrel/node/resolve.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

// Adapts one Node to the ConnectCalls interface; the methods decide nothing themselves and pass
// arguments, results and exceptions straight through. Each coroutine uses `this` after it
// suspends, so the object has to outlive every call still pending on it.
class NodeCalls final : public ConnectCalls {
public:
    // `node` must be non-null and already have its network and its storage set, because the
    // methods dereference all of them without a check.
    explicit NodeCalls(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    // Hands out a reference to the network's own clock, not a copy, so it must not be used after
    // the network is gone.
    runtime::Clock& clock() override { return *node_->network->clock; }

    asio::awaitable<bool> is_connected(NodeId peer) override {
        // The handle stays a local of the coroutine, so it lives in the frame until the awaited
        // answer has arrived. The other actor calls below follow the same pattern.
        auto h = handle();
        auto asking = h.is_connected(peer);
        co_return co_await std::move(asking);
    }
    asio::awaitable<bool> has_session(NodeId peer) override {
        auto h = handle();
        auto asking = h.has_session(peer);
        co_return co_await std::move(asking);
    }
    asio::awaitable<bool> is_likely_unreachable(NodeId peer) override {
        auto h = handle();
        auto asking = h.is_likely_unreachable(peer);
        co_return co_await std::move(asking);
    }
    asio::awaitable<std::optional<std::string>> resolve_address(NodeId target) override {
        auto h = handle();
        auto asking = h.resolve_address(target);
        co_return co_await std::move(asking);
    }
    asio::awaitable<std::vector<connection::RelayCandidate>> find_relays_for(NodeId target) override {
        auto h = handle();
        auto asking = h.find_relays_for(target);
        co_return co_await std::move(asking);
    }
    asio::awaitable<types::NatProfile> our_nat_profile() override {
        auto h = handle();
        auto asking = h.our_nat_profile();
        co_return co_await std::move(asking);
    }
    asio::awaitable<void> add_session(NodeId peer, transport::Connection conn,
                                      types::SessionReachMethod method) override {
        auto h = handle();
        // The connection is moved on, so the caller has given it up whatever the outcome. The
        // fourth argument stays empty, since the interface offers no value for it.
        auto adding = h.add_session(peer, std::move(conn), method, std::nullopt);
        co_await std::move(adding);
    }
    // A plain function, not a coroutine: it awaits nothing, so the caller gets no answer back. The
    // temporary handle lasts until the end of the statement.
    void mark_unreachable(NodeId peer) override { handle().mark_unreachable(peer); }
    void mark_reachable(NodeId peer) override { handle().mark_reachable(peer); }

    asio::awaitable<std::optional<types::SocialRouteEntry>> get_social_route(NodeId target) override {
        auto getting = node_->storage->get();
        // `db` is a local, so it is destroyed when the body ends, by return or by exception, and
        // before the awaiting caller resumes. That is what keeps the connection from being held
        // during the cascade's next network call.
        auto db = co_await std::move(getting);
        co_return db->get_social_route(target);
    }
    asio::awaitable<bool> is_relay_cooldown(NodeId target, std::uint64_t window_ms) override {
        auto getting = node_->storage->get();
        auto db = co_await std::move(getting);
        co_return db->is_relay_cooldown(target, window_ms);
    }
    asio::awaitable<types::NatProfile> get_peer_nat_profile(NodeId target) override {
        auto getting = node_->storage->get();
        auto db = co_await std::move(getting);
        co_return db->get_peer_nat_profile(target);
    }
    asio::awaitable<void> record_relay_miss(NodeId target) override {
        auto getting = node_->storage->get();
        auto db = co_await std::move(getting);
        // Nothing is caught here, so an error from taking the connection or from the write reaches
        // whoever awaits this call.
        db->record_relay_miss(target);
    }

    asio::awaitable<transport::EndpointAddr> parse_connect_string(std::string text) override {
        // Needs the whole node, where the other network calls below mostly take just its network.
        // The reference stays valid because `node_` shares ownership of the node.
        auto parsing = resolve_connect_string(*node_, std::move(text));
        co_return co_await std::move(parsing);
    }
    asio::awaitable<void> connect_to_peer(NodeId peer, transport::EndpointAddr addr) override {
        // There is no result value, so a failed connection can reach the caller only as an
        // exception.
        auto connecting = network::connect_to_peer(*node_->network, peer, std::move(addr));
        co_await std::move(connecting);
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(NodeId target) override {
        auto looking = network::addr_from_storage(*node_->network, target);
        co_return co_await std::move(looking);
    }
    asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId target) override {
        auto looking = network::worm_lookup(*node_->network, target);
        co_return co_await std::move(looking);
    }
    asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce(NodeId relay, NodeId target,
                                                                               std::uint8_t ttl) override {
        // `relay` and `target` have the same type, so swapping them would still compile: the relay
        // that is asked comes first, then the peer to be introduced.
        auto asking = network::send_relay_introduce_standalone(*node_->network, relay, target, ttl);
        co_return co_await std::move(asking);
    }
    asio::awaitable<std::optional<transport::Connection>> hole_punch(NodeId target, std::vector<std::string> addresses,
                                                                     types::NatProfile own,
                                                                     types::NatProfile theirs) override {
        const network::Network& net = *node_->network;
        // The dialer is built anew for each attempt from the network's endpoint and clock. `own`
        // and `theirs` share a type, so their order matters and the compiler cannot check it.
        auto punching = connection::hole_punch_with_scanning(connection::endpoint_dialer(net.endpoint, net.clock),
                                                             target, std::move(addresses), own, theirs);
        co_return co_await std::move(punching);
    }
    asio::awaitable<protocol::BiStream> open_session_relay(NodeId relay, NodeId target,
                                                           protocol::RequestId intro_id) override {
        // Passes the shared pointer itself, where the calls above pass a reference to the node or
        // its network. `intro_id` goes through unchanged, so it must be the id of the introduction
        // this relay attempt belongs to.
        auto opening = attempt_session_relay(node_, relay, target, intro_id);
        co_return co_await std::move(opening);
    }

private:
    // Reads the handle from the network on each call and returns it by value, so a coroutine can
    // keep its own while suspended.
    connection::ConnHandle handle() const { return node_->network->conn_handle; }

    // Shared ownership: the node cannot be destroyed while this object exists, which the
    // references handed to the calls above rely on.
    std::shared_ptr<Node> node_;
};

}  // namespace

// The concrete class is local to this source, so this is the one way to create it, and callers see
// only the interface.
std::shared_ptr<ConnectCalls> node_connect_calls(std::shared_ptr<Node> node) {
    return std::make_shared<NodeCalls>(std::move(node));
}

}  // namespace nimbrel::node

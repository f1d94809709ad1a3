// The mesh-link and resolution operations behind the connection actor's
// commands, through a test-local set of services built from them, on a real
// link between two nodes on 127.0.0.1.
#include "fake_services.hpp"
#include "mesh_fixture.hpp"
#include "nimbrel/connection/address_resolution.hpp"
#include "nimbrel/connection/conn_handle.hpp"

namespace nimbrel::connection::test {
namespace {

// Runs the connection actor with the real mesh operations on a link between two nodes.
// MeshServices overrides six operations of FakeServices and passes each on to the free function of
// the same name. The test starts the actor for node a, sends it commands through a ConnHandle, and
// judges them by the replies, the node's activity list and the captured log lines. The stream loop
// is started by the test itself, after registration, because it needs the counter of the new
// entry.
class MeshServices final : public FakeServices {
public:
    explicit MeshServices(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

    asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                              std::vector<SocketAddr> addresses, PeerSlotKind kind) override {
        // The namespace is spelled out because the plain name would find this member function and
        // not the free one.
        return connection::register_connection(m, peer, std::move(conn), std::move(addresses), kind);
    }
    asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                                  std::vector<SocketAddr> addresses, PeerSlotKind kind) override {
        return connection::register_new_connection(m, peer, std::move(conn), std::move(addresses), kind);
    }
    asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) override {
        return connection::disconnect_peer(m, peer);
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager& m,
                                                                                   const NodeId& peer) override {
        // The inner awaitable is returned without being awaited here, so m must stay valid until
        // the caller has awaited it.
        return connection::resolve_peer_addr_local(m, peer);
    }
    asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle& manager,
                                                                        const NodeId& target) override {
        return connection::resolve_address_unlocked(manager, target);
    }
    asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint endpoint,
                                                               transport::EndpointAddr addr) override {
        // The function gets the clock by dereferencing clock_, so this object has to outlive the
        // dial.
        return connection::connect_to_unlocked(*clock_, std::move(endpoint), std::move(addr));
    }

private:
    std::shared_ptr<runtime::Clock> clock_;
};

class MeshActorTest : public MeshTest {};

TEST_F(MeshActorTest, TheActorsCommandsRegisterResolveAndDisconnect) {
    Node& a = add_node();
    Node& b = add_node();
    auto pair = connect(a, b);
    register_and_serve(b, a.id, pair.second, {});
    ConnHandle handle = start_connection_actor(io.get_executor(), a.manager, std::make_shared<MeshServices>(clock), clock);
    run([&]() -> asio::awaitable<void> {
        std::vector<SocketAddr> addresses{b.addr()};
        co_await handle.register_connection(b.id, pair.first, PeerSlotKind::Wide, addresses);
        auto counter = co_await handle.get_peer_last_activity(b.id);
        EXPECT_TRUE(counter.has_value());
        // The counter read back from the table ties the loop to this very entry.
        if (counter) a.mesh->serve(pair.first, b.id, *counter);
        auto text = co_await handle.resolve_address(b.id);
        EXPECT_EQ(text, util::socket_address_text(b.addr()));
        auto local = co_await handle.resolve_peer_addr_local(b.id);
        EXPECT_TRUE(local && local->direct_addresses.count(b.addr()) == 1);
        co_await handle.disconnect_peer(b.id);
        EXPECT_FALSE(co_await handle.is_connected(b.id));
    }());
    // These two lines are all that a's list holds, so registering and resolving add nothing to it.
    EXPECT_EQ(a.activity(), (std::vector<std::string>{"Disconnected, 0 remaining", "Mesh empty"}));
    // The link outlives its entry until it fails; then its loop leaves
    // the table alone.
    pair.second.close(0, "bye");
    // Both nodes write to the same captured log, so one line means that only one loop found its
    // entry gone.
    ASSERT_TRUE(drive_until([&] { return logged("Skipping disconnect").size() == 1; }));
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    // The handle has let go of its sender, and this gives the actor its turn on the io_context
    // before the nodes are torn down.
    clock->run_until_idle();
}

}  // namespace
}  // namespace nimbrel::connection::test

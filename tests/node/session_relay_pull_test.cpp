// A pull carried by a relay's pipe, with three whole nodes in one process on
// loopback: the relay R has mesh links with A and B, and A pulls B's public
// post through R's pipe, which B serves through its own dispatch. The
// refusals come back as the errors A sees.
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/session_relay.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// pull_through_relay builds the three nodes, gives B a post and A a follow of its author, makes
// whichever links to R the caller asks for, and then has A pull from B by way of R. RelayDirs
// holds the nodes' folders and their shared data protection for one such run. What happened is
// returned as an Outcome, so the tests only choose the two links and compare fields. An exception
// in the run becomes the error text, and the nodes are closed after it as well.
class RelayDirs {
public:
    RelayDirs() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("nimbrel-relaypull-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        protection_ = crypto::DataProtection::in_folder(root_ / "protection");
    }
    ~RelayDirs() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path folder(const std::string& name) const { return root_ / name; }
    NodeOptions options() const {
        NodeOptions o;
        o.data_protection = protection_;
        // With discovery and UPnP off, A is given no address for B, so a direct link could not
        // come about through either.
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        return o;
    }

private:
    fs::path root_;
    std::shared_ptr<crypto::DataProtection> protection_;
};

types::SocketAddr free_on(const std::string& ip) {
    asio::io_context io;
    // Binding to port 0 yields a free port, which is released when the socket closes on return,
    // ready for the node.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint();
}

// The parameters are references held across a suspension, so the caller must keep the nodes and
// the address alive until the link is made; both calls await it at once.
asio::awaitable<void> link(Node& from, const Node& to, const types::SocketAddr& at) {
    transport::EndpointAddr addr;
    addr.node_id = to.node_id;
    addr.direct_addresses.insert(at);
    const network::Outbound out = network::outbound_of(*from.network);
    auto connecting = network::connect_to_peer(out, to.node_id, addr);
    co_await std::move(connecting);
}

// An empty error means that the run went through. The other fields keep their initial values when
// an earlier step throws.
struct Outcome {
    std::string error;
    network::PullSyncStats stats;
    bool stored = false;
    bool direct_to_b = false;
};

// `b_linked`: whether B has its mesh link with R; `relay_linked`: whether A has its own.
Outcome pull_through_relay(bool b_linked, bool relay_linked) {
    // Declared before the io_context and so destroyed after it, which keeps the folders in place
    // until everything on the context is gone.
    RelayDirs dirs;
    asio::io_context io;
    Outcome got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto a_bind = free_on("127.0.0.2");
            const auto b_bind = free_on("127.0.0.3");
            const auto r_bind = free_on("127.0.0.4");
            auto a = co_await Node::open_with_bind(io.get_executor(), dirs.folder("a"), a_bind, false, dirs.options());
            auto b = co_await Node::open_with_bind(io.get_executor(), dirs.folder("b"), b_bind, false, dirs.options());
            auto r = co_await Node::open_with_bind(io.get_executor(), dirs.folder("r"), r_bind, false, dirs.options());
            try {
                // B and R accept, while A only dials. B dials R as well, so no step of the set-up
                // connects A with B.
                EXPECT_TRUE(b->start_accept_loop());
                EXPECT_TRUE(r->start_accept_loop());
                const types::Post post = connection::test::make_post(b->default_posting_id, 1);
                const types::PostId id = content::compute_post_id(post);
                {
                    auto db = co_await b->storage->get();
                    db->store_post(id, post);
                }
                {
                    auto db = co_await a->storage->get();
                    db->add_follow(b->default_posting_id);
                }
                // Leaving out this link gives a relay that cannot reach the target; leaving out
                // the next gives a puller that cannot reach the relay.
                if (b_linked) co_await link(*b, *r, r_bind);
                if (relay_linked) co_await link(*a, *r, r_bind);
                // The offer is made up here from R's id and a fresh random request id, so no
                // earlier exchange with R is needed to get one.
                network::RelayOffer offer{r->node_id, protocol::random_request_id()};
                // A refusal is thrown from this call, which skips the lookups below and goes to
                // the handler.
                got.stats = co_await network::pull_via_session_relay(*a->network, offer, b->node_id);
                auto db = co_await a->storage->get();
                got.stored = db->get_post(id).has_value();
                connection::ConnHandle handle = a->network->conn_handle;
                // Asks A's own connection table for B after the pull, so a direct link made along
                // the way and kept would show.
                got.direct_to_b = (co_await handle.get_any_connection(b->node_id)).has_value();
            } catch (const std::exception& e) {
                got.error = e.what();
            }
            // Closing comes after the handler, where co_await is allowed again, so all three nodes
            // are closed whether or not the pull worked.
            co_await a->close();
            co_await b->close();
            co_await r->close();
        },
        [&](std::exception_ptr e) {
            try {
                // A null pointer means that the coroutine finished normally. Otherwise a node
                // failed to open or close, outside the inner try.
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                got.error = x.what();
            }
        });
    io.run();
    return got;
}

TEST(SessionRelayPullTest, APullThroughTheRelaysPipeStoresTheTargetsPostAndLeavesNoLinkToIt) {
    const auto got = pull_through_relay(true, true);
    EXPECT_EQ(got.error, "");
    // One peer counted and one new post match the single target and the single post that the
    // set-up stored.
    EXPECT_EQ(got.stats.peers_pulled, 1u);
    EXPECT_EQ(got.stats.new_posts, 1u);
    EXPECT_TRUE(got.stored);
    EXPECT_FALSE(got.direct_to_b);
}

TEST(SessionRelayPullTest, RefusalsAndAMissingRelayLinkAreTheErrors) {
    struct Case {
        bool b_linked, relay_linked;
        const char* error;
    };
    // In the first row A reaches R, but R has no link to B and turns the request down. In the
    // second B is linked and A is not, so the pull fails for want of A's link to the relay. Each
    // row runs on three new nodes, so nothing carries over.
    for (const Case c : {Case{false, true, "target not connected to relay"},
                         Case{true, false, "relay peer disconnected"}}) {
        const auto got = pull_through_relay(c.b_linked, c.relay_linked);
        EXPECT_EQ(got.error, c.error);
        EXPECT_FALSE(got.stored);
    }
}

}  // namespace
}  // namespace nimbrel::node

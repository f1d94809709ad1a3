// Two whole nodes in one process on loopback: the stream cases the node
// wires into its network front answer a peer's mesh handshake and pull.
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Node b stores a public post, and node a follows its author, connects to b and pulls, after which
// a's own storage is searched for the post. WiredDirs owns the temporary folder and the one data
// protection object that both nodes' options share, and its destructor removes the folder. The
// whole exchange is a single coroutine on one io_context. It reports through locals of the test,
// which are checked once io.run() has returned.
class WiredDirs {
public:
    WiredDirs() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("nimbrel-wired-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        protection_ = crypto::DataProtection::in_folder(root_ / "protection");
    }
    ~WiredDirs() {
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path folder(const std::string& name) const { return root_ / name; }
    NodeOptions options() const {
        NodeOptions o;
        o.data_protection = protection_;
        // Discovery and UPnP are off, so the nodes find each other only by the address the test
        // passes in.
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        return o;
    }

private:
    fs::path root_;
    std::shared_ptr<crypto::DataProtection> protection_;
};

types::SocketAddr loopback(const std::string& ip) {
    asio::io_context io;
    // Port 0 makes the system pick a free port. The socket closes on return, which releases the
    // port for the node to bind.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint();
}

TEST(NodeWiringTest, APeerMeshesWithANodeAndPullsItsPublicPost) {
    WiredDirs dirs;
    asio::io_context io;
    std::string error;
    network::PullSyncStats stats;
    bool stored = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto a_bind = loopback("127.0.0.2");
            const auto b_bind = loopback("127.0.0.3");
            auto a = co_await Node::open_with_bind(io.get_executor(), dirs.folder("a"), a_bind, false, dirs.options());
            auto b = co_await Node::open_with_bind(io.get_executor(), dirs.folder("b"), b_bind, false, dirs.options());
            try {
                // Only b needs an accept loop, because a is the side that dials.
                EXPECT_TRUE(b->start_accept_loop());
                const types::Post post = connection::test::make_post(b->default_posting_id, 1);
                const types::PostId id = content::compute_post_id(post);
                {
                    // The inner scope gives up the storage handle before the nodes begin to talk.
                    auto db = co_await b->storage->get();
                    db->store_post(id, post);
                }
                {
                    auto db = co_await a->storage->get();
                    // The follow names b's posting id, the author of the post, and not its node
                    // id, which is used for dialling.
                    db->add_follow(b->default_posting_id);
                }
                transport::EndpointAddr b_addr;
                b_addr.node_id = b->node_id;
                b_addr.direct_addresses.insert(b_bind);
                // The pull names its peer by node id alone, so the connection has to be made
                // first.
                co_await network::connect_to_peer(*a->network, b->node_id, b_addr);
                stats = co_await network::pull_from_peer(*a->network, b->node_id);
                auto db = co_await a->storage->get();
                stored = db->get_post(id).has_value();
            } catch (const std::exception& e) {
                // The error is kept as text and the nodes are closed further down, because
                // co_await is not allowed inside a handler and both must be closed on the failing
                // path too.
                error = e.what();
            }
            co_await a->close();
            co_await b->close();
        },
        [&](std::exception_ptr e) {
            // Exceptions from opening or closing a node arise outside the inner try and arrive
            // here.
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                error = x.what();
            }
        });
    // Returns only when no work is left, so a node that kept something pending after close() would
    // hold the test here.
    io.run();
    EXPECT_EQ(error, "");
    EXPECT_EQ(stats.new_posts, 1u);
    EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace nimbrel::node

// The web handler's punch redirect between two whole nodes, inside a network
// namespace of the test's own: the browser address the proxy appended to
// X-Forwarded-For reaches a linked holder that this node knows only as
// endpoint-independently mapped (no HTTP address stored for it); the
// holder's SYN leaves its HTTP port, shared with its running HTTP server,
// towards the browser's port 80; the Location names the address the holder
// reported for itself.
//
// The whole fixture is built inside the namespace: the test's thread enters
// it before the nodes' transport threads start, so every socket of either
// node, of the browser's listener and of the raw client lives there. The
// thread goes back to its own namespace when the fixture ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "http/netns.hpp"
#include "http/server_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/node/http_start.hpp"
#include "nimbrel/web/handler.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::web::test {
namespace {

using http::test::Netns;
using http::test::RawClient;
using node::test::TestNode;
using namespace std::chrono_literals;

// The holder's own address, on the namespace's loopback; its HTTP port is
// the port of its endpoint.
const char* const kHolderIp = "198.51.100.9";
constexpr std::uint16_t kHolderPort = 8080;
// The browser, as the proxy in front saw it.
const char* const kBrowserIp = "127.0.0.60";
constexpr std::uint16_t kWebPort = 8099;

// Puts the constructing thread into a namespace of its own for the life of
// the object, before anything of the derived fixture exists.
class InNamespace {
protected:
    Netns ns;
    std::string not_usable;  // why the test cannot run here, when it cannot
    bool skip = false;

    InNamespace() {
        not_usable = ns.up(skip);
        if (!not_usable.empty()) return;
        if (ns.exec(std::string("ip addr add ") + kHolderIp + "/32 dev lo") != 0) {
            not_usable = "cannot add the holder's address";
            return;
        }
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = -1;
        ns.in([&] { theirs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); });
        if (own_ < 0 || theirs < 0 || ::setns(theirs, CLONE_NEWNET) != 0) not_usable = "cannot enter the namespace";
        else entered_ = true;
        if (theirs >= 0) ::close(theirs);
    }
    ~InNamespace() {
        if (entered_ && ::setns(own_, CLONE_NEWNET) != 0) std::abort();
        if (own_ >= 0) ::close(own_);
    }

private:
    int own_ = -1;
    bool entered_ = false;
};

class PunchRedirect : public InNamespace, public node::test::NodesTest {
protected:
    node::test::LogCapture punch_log{{"web", "handlers", "http"}};

    void SetUp() override {
        if (skip) GTEST_SKIP() << not_usable;
        ASSERT_EQ(not_usable, "");
    }

    // A node opened on a fixed address of the namespace, not yet accepting.
    TestNode& add_node_at(const std::string& ip, std::uint16_t port) {
        auto& n = nodes.emplace_back();
        n.dir = root.path() / ("node-" + ip);
        n.bind = types::SocketAddr(boost::asio::ip::make_address(ip), port);
        n.node = run(node::Node::open_with_bind(io.get_executor(), n.dir, n.bind, false, options_for()));
        return n;
    }

    // What the handler wrote before it closed, driving the nodes meanwhile.
    std::string ask(const std::string& request) {
        RawClient client("127.0.0.1", "127.0.0.1", kWebPort);
        client.send(request);
        EXPECT_TRUE(drive_until([&] {
            client.poll();
            return client.eof;
        }));
        return client.received;
    }
};

TEST_F(PunchRedirect, TheHoldersSynLeavesItsHttpPortAndTheLocationNamesItsOwnAddress) {
    auto& web = add_node();
    auto& holder = add_node_at(kHolderIp, kHolderPort);
    // The holder serves HTTP on its endpoint's port and reports its own address.
    ASSERT_EQ(holder->network->http_addr(), std::string(kHolderIp) + ":" + std::to_string(kHolderPort));
    ASSERT_TRUE(node::start_http_server(holder.node, &http::run_http_server));
    ASSERT_TRUE(drive_until([&] {
        return punch_log.count("HTTP server listening on TCP port " + std::to_string(kHolderPort)) == 1;
    }));
    link(web, holder);

    types::Post post;
    post.author = holder->node_id;
    post.content = "held by the punching node";
    post.timestamp_ms = clock->now_ms();
    const types::PostId id = content::compute_post_id(post);
    in_db(holder, [&](storage::Storage& db) {
        db.store_post_with_visibility(id, post, types::PostVisibility{types::PostVisibility::Public{}});
    });
    // This node knows the holder as endpoint-independently mapped, with no
    // HTTP address: a punch candidate only.
    in_db(web, [&](storage::Storage& db) {
        db.set_peer_http_info(holder->node_id, false, std::nullopt);
        db.set_peer_nat_profile(holder->node_id, types::NatProfile{types::NatMapping::Eim, types::NatFiltering::Unknown});
    });
    ASSERT_EQ(in_db(web, [&](storage::Storage& db) { return db.get_peer_nat_profile(holder->node_id).mapping; }),
              types::NatMapping::Eim);

    boost::asio::ip::tcp::acceptor browser(io, {boost::asio::ip::make_address(kBrowserIp), 80});
    browser.non_blocking(true);
    ASSERT_TRUE(start_web_handler(web.node, kWebPort));
    ASSERT_TRUE(drive_until([&] {
        return punch_log.count("Web handler listening on 127.0.0.1:" + std::to_string(kWebPort)) == 1;
    }));

    // The id as sent in upper case; the Location writes it in lower case.
    std::string sent = types::id_to_hex(id);
    for (auto& c : sent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string request = "GET /p/" + sent + "/" + types::id_to_hex(holder->node_id) +
                                " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.66, " + kBrowserIp + "\r\n\r\n";
    EXPECT_EQ(ask(request), "HTTP/1.1 302 Found\r\nLocation: http://" + std::string(kHolderIp) + ":" +
                                std::to_string(kHolderPort) + "/p/" + types::id_to_hex(id) +
                                "\r\nConnection: close\r\n\r\n");

    // The SYN came from the holder's HTTP port while its server held it.
    boost::asio::ip::tcp::socket seen(io);
    boost::system::error_code ec;
    browser.accept(seen, ec);
    ASSERT_FALSE(ec) << "no connection reached the browser's port 80: " << ec.message();
    EXPECT_EQ(seen.remote_endpoint().port(), kHolderPort);
    EXPECT_EQ(punch_log.count("TCP punch SYN sent browser_ip=" + std::string(kBrowserIp) +
                              " port=" + std::to_string(kHolderPort)),
              1u);
    // Only the proxy's item steered the punch: nothing went to the browser's own text.
    EXPECT_EQ(punch_log.count("browser_ip=203.0.113.66"), 0u);
    EXPECT_EQ(punch_log.count("Web: TCP punch succeeded for " + types::id_to_hex(holder->node_id) +
                              ", redirecting to " + kHolderIp + ":" + std::to_string(kHolderPort)),
              1u);
    // The redirect came before any copy of the post was fetched here.
    EXPECT_FALSE(has_post(web, id));
}

}  // namespace
}  // namespace nimbrel::web::test

// The web handler started on a whole node: real links between nodes in one
// process on 127.0.0.x, raw TCP clients as the proxy in front. A linked
// holder with a stored HTTP address gets the browser; a post only the
// network has comes from the author hint; a holder whose copy no longer
// hashes to its id gives the unavailable page; a stopped connection actor
// fails the search; closing the node ends the handler and frees its port.
#include <gtest/gtest.h>

#include "http/server_fixture.hpp"
#include "nimbrel/http/page.hpp"
#include "nimbrel/web/handler.hpp"
#include "nimbrel/web/unavailable.hpp"
#include "nimbrel/web/writer.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::web::test {
namespace {

using http::test::RawClient;
using node::test::TestNode;
using namespace std::chrono_literals;

std::uint16_t free_tcp_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class WebNodes : public node::test::NodesTest {
protected:
    node::test::LogCapture web_log{{"web"}};
    std::uint16_t port = 0;

    void start_handler(TestNode& n) {
        port = free_tcp_port();
        ASSERT_TRUE(start_web_handler(n.node, port));
        ASSERT_TRUE(drive_until([&] { return web_log.count("Web handler listening on 127.0.0.1:" + std::to_string(port)) == 1; }));
        EXPECT_EQ(web_log.count("Starting web redirect handler on port " + std::to_string(port)), 1u);
    }

    // What the handler wrote before it closed, driving the nodes meanwhile
    // (virtual time stands still).
    std::string ask(const std::string& request) {
        RawClient client("127.0.0.1", "127.0.0.1", port);
        client.send(request);
        EXPECT_TRUE(drive_until([&] {
            client.poll();
            return client.eof;
        }));
        return client.received;
    }

    static std::string page(const types::Post& post, const types::PostId& id, const std::string& name) {
        const std::string body = http::render_post_html(post, id, name);
        return response_head(200, "text/html; charset=utf-8", body.size()) + body;
    }
    static std::string unavailable() {
        return response_head(200, "text/html; charset=utf-8", render_unavailable_screen().size()) +
               render_unavailable_screen();
    }
    // The author's name as `n` has it (empty without a profile).
    std::string name_on(TestNode& n, const types::NodeId& author) {
        return in_db(n, [&](storage::Storage& db) {
            auto profile = db.get_profile(author);
            return profile ? profile->display_name : std::string();
        });
    }
    types::Post post_of(TestNode& n, const types::PostId& id) {
        return in_db(n, [&](storage::Storage& db) { return *db.get_post(id); });
    }
};

TEST_F(WebNodes, ALinkedHolderWithAStoredHttpAddressGetsTheBrowser) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    const auto id = store_post(a, b->node_id, "held by both");
    in_db(a, [&](storage::Storage& db) {
        db.touch_file_holder(id, b->node_id, {}, storage::HolderDirection::Sent);
        db.set_peer_http_info(b->node_id, true, std::string("198.51.100.4:8080"));
    });
    start_handler(a);
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(id))),
              "HTTP/1.1 302 Found\r\nLocation: http://198.51.100.4:8080/p/" + types::id_to_hex(id) +
                  "\r\nConnection: close\r\n\r\n");
    // A holder address that would split the head: the node serves its own copy.
    in_db(a, [&](storage::Storage& db) {
        db.set_peer_http_info(b->node_id, true, std::string("198.51.100.4:8080\r\nSet-Cookie: a=b"));
    });
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(id))), page(post_of(a, id), id, name_on(a, b->node_id)));
}

TEST_F(WebNodes, APostOnlyTheAuthorHintHoldsIsFetchedStoredAndShown) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    const auto id = store_post(b, b->node_id, "only on b");
    start_handler(a);
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(id) + "/" + types::id_to_hex(b->node_id))),
              page(post_of(b, id), id, name_on(a, b->node_id)));
    EXPECT_TRUE(has_post(a, id));
}

TEST_F(WebNodes, AHintNobodyReachesAndAHolderTheSearchFinds) {
    auto& a = add_node();
    auto& c = add_node();
    link(a, c);
    const auto id = store_post(c, c->node_id, "only on c");
    types::NodeId gone{};
    gone.fill(0x42);
    start_handler(a);
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(id) + "/" + types::id_to_hex(gone))),
              page(post_of(c, id), id, name_on(a, c->node_id)));
    EXPECT_TRUE(has_post(a, id));
}

TEST_F(WebNodes, AHolderWhoseCopyNoLongerHashesToItsIdGivesTheUnavailablePage) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    const auto id = store_post(b, b->node_id, "the original");
    // The holder's stored copy changes under the same id.
    in_db(b, [&](storage::Storage& db) { db.db().exec("UPDATE posts SET content = 'altered'"); });
    ASSERT_EQ(post_of(b, id).content, "altered");
    start_handler(a);
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(id) + "/" + types::id_to_hex(b->node_id))), unavailable());
    EXPECT_FALSE(has_post(a, id));
}

TEST_F(WebNodes, AStoppedConnectionActorFailsTheSearch) {
    auto& a = add_node();
    start_handler(a);
    const connection::ConnHandle real = a->network->conn_handle;
    a->network->conn_handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
    types::PostId nowhere{};
    nowhere[0] = 7;
    EXPECT_EQ(ask(get("/p/" + types::id_to_hex(nowhere))), unavailable());
    a->network->conn_handle = real;
    EXPECT_EQ(web_log.count("Web: network search failed: actor dropped"), 1u);
}

TEST_F(WebNodes, ClosingTheNodeEndsTheHandlerAndFreesItsPort) {
    auto& a = add_node();
    start_handler(a);
    RawClient idle("127.0.0.1", "127.0.0.1", port);
    settle(50ms);
    run(a->close());
    EXPECT_TRUE(drive_until([&] {
        idle.poll();
        return idle.eof;
    }));
    EXPECT_EQ(idle.received, "");
    EXPECT_EQ(a->tasks->running(), 0u);
    boost::asio::io_context io2;
    EXPECT_NO_THROW(open_web_listener(io2.get_executor(), port));
}

}  // namespace
}  // namespace nimbrel::web::test

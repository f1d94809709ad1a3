// Redirects of a busy server, inside a network namespace of the test's own
// with documentation addresses on its loopback: the holder that accepts TCP
// within 200 ms is named, holders without a public address are never
// probed, and an IPv6 holder is written in brackets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/netns.hpp"
#include "http/server_fixture.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::http::test {
namespace {

const types::NodeId kAuthor = id_with(0x3a);

class Redirects : public ServerTest {
protected:
    Netns ns;
    const types::PostId post_id = id_with(0x50);

    void SetUp() override {
        bool skip = false;
        const std::string why = ns.up(skip);
        if (skip) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        const char* setup[] = {
            "ip addr add 198.51.100.2/32 dev lo",
            "ip addr add 198.51.100.3/32 dev lo",
            "ip addr add 192.168.1.5/32 dev lo",
            "ip -6 addr add 2001:db8::2/128 dev lo nodad",
            "ip -6 addr add fe80::1/64 dev lo nodad",
        };
        for (const char* command : setup) ASSERT_EQ(ns.exec(command), 0) << command;
        const std::string rules =
            "nft -f - <<'EOF'\n"
            "table inet probes {\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    ip daddr 198.51.100.3 tcp flags & (syn | ack) == syn counter drop comment \"dropped\"\n"
            "    ip daddr 198.51.100.2 tcp flags & (syn | ack) == syn counter comment \"public\"\n"
            "    ip daddr 192.168.1.5 tcp flags & (syn | ack) == syn counter comment \"private\"\n"
            "    ip daddr 127.0.0.9 tcp flags & (syn | ack) == syn counter comment \"loopback\"\n"
            "    ip6 daddr fe80::/10 tcp flags & (syn | ack) == syn counter comment \"link-local\"\n"
            "  }\n"
            "}\n"
            "EOF";
        if (ns.exec(rules) != 0) GTEST_SKIP() << "nft is not usable here";
        store(post_id, post_by(kAuthor, "redirect me"), public_visibility());
    }

    // Holders of the post, the first given the most recent.
    void holders(const std::vector<std::vector<std::string>>& addresses) {
        for (std::size_t i = addresses.size(); i-- > 0;) {
            const types::NodeId holder = id_with(static_cast<std::uint8_t>(0x80 + i));
            std::vector<types::SocketAddr> parsed;
            for (const auto& text : addresses[i]) {
                auto a = util::parse_socket_address(text);
                ASSERT_TRUE(a) << text;
                parsed.push_back(*a);
            }
            clock->advance(1ms);
            with_db([&](storage::Storage& db) {
                db.upsert_peer(holder, parsed, std::nullopt);
                db.touch_file_holder(post_id, holder, {}, storage::HolderDirection::Received);
            });
        }
    }

    std::vector<std::unique_ptr<RawClient>> hold_content_slots() {
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 1; i <= 5; ++i) {
            held.push_back(connect_from("127.0.0.2" + std::to_string(i)));
            EXPECT_TRUE(await_slots(static_cast<std::uint64_t>(i)));
        }
        return held;
    }

    std::string redirect_to(const std::string& url) {
        return "HTTP/1.1 302 Found\r\nLocation: " + url + "/p/" + hex(post_id) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
};

TEST_F(Redirects, TheFirstHolderToAcceptWithinTwoHundredMillisecondsIsNamed) {
    ns.in([&] {
        asio::ip::tcp::acceptor holder_server(io, {asio::ip::address_v4::any(), 4433});
        holders({{"198.51.100.3:4433"}, {"198.51.100.2:4433"}});
        start_server();
        auto held = hold_content_slots();
        auto client = connect_from("127.0.0.30");
        ASSERT_TRUE(await_slots(6));
        client->send(get("/p/" + hex(post_id)));
        // The first holder's SYN is dropped: nothing before its 200 ms.
        ASSERT_TRUE(drive_until([&] { return ns.counter("dropped") > 0; }));
        quiet();
        client->poll();
        EXPECT_EQ(client->received, "");
        EXPECT_EQ(ns.counter("public"), 0);
        clock->advance(199ms);
        quiet();
        client->poll();
        EXPECT_EQ(client->received, "");
        clock->advance(1ms);
        auto response = await_response(*client);
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, redirect_to("http://198.51.100.2:4433"));
        EXPECT_GT(ns.counter("public"), 0);
        // The browser closes after a redirect; its slot goes back.
        client->close();
        ASSERT_TRUE(await_slots(5));
        // A blob on a redirect slot is never served.
        client = connect_from("127.0.0.31");
        ASSERT_TRUE(await_slots(6));
        client->send(get("/b/" + hex(id_with(0x51))));
        ASSERT_TRUE(await_eof(*client));
        EXPECT_EQ(client->received, "");
    });
}

TEST_F(Redirects, HoldersWithoutAPublicAddressAreNeverProbed) {
    ns.in([&] {
        // Both would accept if they were asked.
        asio::ip::tcp::acceptor holder_server(io, {asio::ip::address_v4::any(), 4433});
        // IPv4 addresses in IPv6's mapped form reach the same places.
        holders({{"192.168.1.5:4433"},
                 {"127.0.0.9:4433", "10.1.2.3:4433", "172.16.0.1:4433"},
                 {"[::ffff:127.0.0.9]:4433", "[::ffff:192.168.1.5]:4433", "[::ffff:169.254.1.1]:4433"}});
        start_server();
        auto held = hold_content_slots();
        auto client = connect_from("127.0.0.30");
        ASSERT_TRUE(await_slots(6));
        client->send(get("/p/" + hex(post_id)));
        ASSERT_TRUE(await_eof(*client));
        EXPECT_EQ(client->received, "");
        EXPECT_EQ(ns.counter("private"), 0);
        EXPECT_EQ(ns.counter("loopback"), 0);
    });
}

TEST_F(Redirects, AnIpv6HolderIsBracketedAndALinkLocalOneNeverOffered) {
    ns.in([&] {
        asio::ip::tcp::acceptor holder_server(io, {asio::ip::address_v6::any(), 4433});
        // The link-local address comes first and would accept.
        holders({{"[fe80::1%1]:4433"}, {"[fe80::1%1]:4433", "[2001:db8::2]:4433"}});
        start_server();
        auto held = hold_content_slots();
        auto client = connect_from("127.0.0.30");
        ASSERT_TRUE(await_slots(6));
        client->send(get("/p/" + hex(post_id)));
        auto response = await_response(*client);
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, redirect_to("http://[2001:db8::2]:4433"));
        EXPECT_EQ(ns.counter("link-local"), 0);
    });
}

TEST_F(Redirects, NoRedirectForAPostNotHeldHereInPublicForm) {
    ns.in([&] {
        asio::ip::tcp::acceptor holder_server(io, {asio::ip::address_v4::any(), 4433});
        const types::PostId closed = id_with(0x60);
        store(closed, post_by(kAuthor, "c2VjcmV0"), encrypted_visibility());
        const types::NodeId holder = id_with(0x90);
        with_db([&](storage::Storage& db) {
            db.upsert_peer(holder, {*util::parse_socket_address("198.51.100.2:4433")}, std::nullopt);
            db.touch_file_holder(closed, holder, {}, storage::HolderDirection::Received);
            db.touch_file_holder(id_with(0x61), holder, {}, storage::HolderDirection::Received);
        });
        start_server();
        auto held = hold_content_slots();
        for (const auto& id : {closed, id_with(0x61)}) {
            auto client = connect_from("127.0.0.30");
            ASSERT_TRUE(await_slots(6));
            client->send(get("/p/" + hex(id)));
            ASSERT_TRUE(await_eof(*client));
            EXPECT_EQ(client->received, "");
            ASSERT_TRUE(await_slots(5));
        }
        EXPECT_EQ(ns.counter("public"), 0);
    });
}

}  // namespace
}  // namespace nimbrel::http::test

// NAT detection through the lab's real NATs against its coturn.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lab.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/stun/client.hpp"

namespace nimbrel::natlab {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using types::NatMapping;
using types::NatType;

// Runs the STUN client from inside the lab hosts' network namespaces and checks what it reports
// about the NAT in front of each. Both tests share the suite's one lab, and each drives its
// coroutine on an io_context created on the namespace thread, so its sockets open behind that
// host's router.
constexpr char kStunTag[] = "s";
using StunLab = LabSuite<kStunTag>;

stun::StunConfig lab_servers() {
    stun::StunConfig config;
    // Two addresses, because a mapping that depends on the destination shows only when one socket
    // is seen from two of them.
    config.servers = {"203.0.113.1:3478", "198.51.100.1:3478"};
    return config;
}

TEST_F(StunLab, DetectionReadsEachRouterMapping) {
    struct Case {
        const char* host;
        NatMapping mapping;
        NatType type;  // the cone NATs keep the socket's port, so they read as public
    };
    const Case cases[] = {
        {"h-full", NatMapping::Eim, NatType::Public},
        {"h-restricted", NatMapping::Eim, NatType::Public},
        {"h-port", NatMapping::Eim, NatType::Public},
        {"h-upnp", NatMapping::Eim, NatType::Public},
        {"h-symmetric", NatMapping::Edm, NatType::Hard},
    };
    for (const auto& c : cases) {
        stun::NatClass got;
        lab().in_netns(c.host, [&] {
            boost::asio::io_context io;
            auto config = lab_servers();
            auto done = boost::asio::co_spawn(io, stun::detect_nat_type(0, config, *runtime::system_clock()),
                                              boost::asio::use_future);
            // Runs until the coroutine has finished; without it the future would never become
            // ready and get() would block.
            io.run();
            got = done.get();
        });
        // Reading `got` here is race-free, since in_netns joins its thread before returning.
        EXPECT_EQ(got.mapping, c.mapping) << c.host;
        EXPECT_EQ(got.type, c.type) << c.host;
    }
}

// coturn's answers carry MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS and
// FINGERPRINT besides XOR-MAPPED-ADDRESS; the router's WAN address comes out.
TEST_F(StunLab, QueryThroughNatSeesRouterAddress) {
    lab().in_netns("h-full", [&] {
        boost::asio::io_context io;
        udp::socket socket(io, udp::endpoint(udp::v4(), 0));
        // Port 0 let the kernel choose, so the real port is read back for the comparison below.
        auto local = socket.local_endpoint().port();
        auto done = boost::asio::co_spawn(
            io, stun::stun_query(socket, "198.51.100.1:3479", *runtime::system_clock()), boost::asio::use_future);
        io.run();
        auto mapped = done.get();
        // A failure leaves only this lambda, before the empty optional is dereferenced.
        ASSERT_TRUE(mapped.has_value());
        EXPECT_EQ(mapped->address(), make_address("203.0.113.11"));
        EXPECT_EQ(mapped->port(), local);
    });
}

}  // namespace
}  // namespace nimbrel::natlab

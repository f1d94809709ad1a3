// The endpoint's UDP socket on loopback: segmented sends of every size the
// connections produce arrive as the datagrams they were cut into, in order
// and byte for byte, whether or not the kernel coalesces them on receipt.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "nimbrel/transport/udp_socket.hpp"

namespace nimbrel::transport::test {
namespace {

namespace asio = boost::asio;

struct SegmentedSend {
    std::size_t segment;
    std::size_t full_segments;
    std::size_t tail;  // bytes of a shorter last datagram, 0 for none
};

std::vector<std::size_t> datagram_sizes(const SegmentedSend& c) {
    std::vector<std::size_t> sizes(c.full_segments, c.segment);
    if (c.tail) sizes.push_back(c.tail);
    return sizes;
}

TEST(TransportSocket, SegmentedSendsArriveAsTheirDatagrams) {
    const SegmentedSend cases[] = {
        {1452, 44, 0},   // a full batch that fits one segmented send
        {1452, 60, 0},   // more than one IP packet can carry: must be split
        {1200, 10, 500}, // a shorter last datagram
        {1444, 1, 0},    // a single datagram
        {65000, 3, 0},   // loopback-sized datagrams, one per send
        {1350, 63, 77},
    };
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    UdpSocket sender(io.get_executor(), UdpEndpoint(loopback, 0));
    UdpSocket receiver(io.get_executor(), UdpEndpoint(loopback, 0));
    std::vector<UdpSocket::Received> batch;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "segment " << c.segment << " x " << c.full_segments
                                        << " + " << c.tail);
        const auto sizes = datagram_sizes(c);
        std::vector<std::uint8_t> buf;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            for (std::size_t j = 0; j < sizes[i]; ++j) {
                buf.push_back(static_cast<std::uint8_t>(i * 31 + j * 7));
            }
        }
        sender.send(buf, c.segment, receiver.local_endpoint());

        std::size_t got = 0, offset = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got < sizes.size() && std::chrono::steady_clock::now() < deadline) {
            if (receiver.receive_batch(batch) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (const auto& d : batch) {
                ASSERT_LT(got, sizes.size()) << "more datagrams than were sent";
                ASSERT_EQ(d.data.size(), sizes[got]) << "datagram " << got;
                EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), buf.begin() + offset))
                    << "datagram " << got;
                EXPECT_EQ(d.from, sender.local_endpoint());
                offset += d.data.size();
                ++got;
            }
        }
        EXPECT_EQ(got, sizes.size());
    }
}

}  // namespace
}  // namespace nimbrel::transport::test

// One UDP socket of an endpoint: batched non-blocking receive (recvmmsg) with
// receive offload, sends with segmentation offload where the kernel has them,
// large socket buffers, and a hook under the socket through which tests lose,
// duplicate and reorder datagrams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nimbrel::transport {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Sees every datagram before it is sent and decides what goes out instead:
// nothing, the datagram, copies of it, or datagrams it held back earlier.
class LinkShim {
public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        UdpEndpoint to;
    };
    virtual ~LinkShim() = default;
    virtual std::vector<Datagram> on_send(Datagram datagram) = 0;
};

class UdpSocket {
public:
    // Binds at once; fails with "failed to bind <address>: <reason>".
    UdpSocket(const boost::asio::any_io_executor& ex, const UdpEndpoint& bind_to);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    const UdpEndpoint& local_endpoint() const { return local_; }
    bool is_v6() const { return local_.address().is_v6(); }

    struct Received {
        std::span<const std::uint8_t> data;
        UdpEndpoint from;
        // The address the datagram was sent to: on a socket bound to the
        // unspecified address, which of the host's addresses the peer used
        // (unspecified when the socket is bound to one address).
        boost::asio::ip::address to;
    };
    // Takes what is queued without waiting (at most kBatch reads, each of
    // which may carry several datagrams coalesced by the kernel); the spans
    // stay valid until the next call.
    std::size_t receive_batch(std::vector<Received>& out);
    boost::asio::awaitable<void> wait_readable();

    // Sends buf as datagrams of segment bytes each (the last may be shorter),
    // from the address source when the socket is bound to the unspecified
    // address and source is one of the host's (a reply leaves from the
    // address the peer sent to, not from the kernel's choice).
    void send(std::span<const std::uint8_t> buf, std::size_t segment, const UdpEndpoint& to,
              const boost::asio::ip::address& source = {});

    void set_shim(std::shared_ptr<LinkShim> shim) { shim_ = std::move(shim); }
    void close();

    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kMaxDatagram = 65536;

private:
    void send_one(std::span<const std::uint8_t> datagram, const UdpEndpoint& to,
                  const boost::asio::ip::address& source);
    void send_raw(std::span<const std::uint8_t> buf, std::size_t segment, const UdpEndpoint& to,
                  const boost::asio::ip::address& source);
    // Fills msg's control with the source address option; returns its length.
    std::size_t source_control(char* control, const boost::asio::ip::address& source) const;

    boost::asio::ip::udp::socket socket_;
    UdpEndpoint local_;
    std::unique_ptr<std::uint8_t[]> rx_buffers_;
    std::vector<UdpEndpoint> rx_from_;
    std::shared_ptr<LinkShim> shim_;
    bool gso_ = true;
    bool gro_ = false;
    bool wildcard_ = false;  // bound to the unspecified address: destinations are read
};

}  // namespace nimbrel::transport

// Batched UDP input and segmented output on Linux sockets under Asio. Packet
// loss on a full send buffer is left to QUIC's recovery, as on any network.
#include "nimbrel/transport/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/error.hpp"

#ifndef UDP_SEGMENT
// Moves UDP datagrams between callers and a non-blocking Linux socket, batching system calls where
// the kernel can. A receiver can await wait_readable and then call receive_batch, which reads into
// buffers the socket owns and splits coalesced reads back into single datagrams. Outgoing data
// enters through send, which settles the source address and then passes it to the shim datagram by
// datagram or to send_raw, with send_one as the plain path. The flags gso_, gro_ and wildcard_
// hold what the kernel is taken to support and steer both directions.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace nimbrel::transport {

namespace asio = boost::asio;

namespace {
constexpr int kSocketBuffer = 32 * 1024 * 1024;
// Matters for small segments: at 500 bytes, 65000 / 500 would allow 130 segments, so this cap of
// 64 wins.
constexpr std::size_t kMaxSegments = 64;
// One segmented send must fit one IP packet's length field (65,507 bytes of
// UDP payload over IPv4); a larger one fails whole with EMSGSIZE.
constexpr std::size_t kMaxSegmentedBytes = 65000;

std::string endpoint_text(const UdpEndpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}
}  // namespace

// Up to bind, each step runs only while ec is clear, so the thrown Error reports the first
// failure. A refused offload or packet-info option does not throw; it leaves gro_ or wildcard_
// false and the socket works without it.
UdpSocket::UdpSocket(const asio::any_io_executor& ex, const UdpEndpoint& bind_to) : socket_(ex) {
    boost::system::error_code ec;
    socket_.open(bind_to.protocol(), ec);
    if (!ec) util::close_on_exec(socket_.native_handle());
    // Keeps IPv4 peers from appearing as mapped IPv6 addresses. It has to come before bind,
    // because Linux refuses the change on a bound socket.
    if (!ec && bind_to.address().is_v6()) socket_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket_.bind(bind_to, ec);
    if (ec) throw Error("failed to bind " + endpoint_text(bind_to) + ": " + ec.message());
    socket_.non_blocking(true, ec);
    const int fd = socket_.native_handle();
    // A request, not a guarantee: the kernel caps both sizes at its configured limits, and the
    // socket is used with whatever it grants.
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Receive offload: the kernel may hand over runs of equal-sized datagrams
    // from one sender as one buffer, with the segment size beside it.
    int on = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    // On the unspecified address the kernel picks a reply's source by its
    // routes, which need not be the address the peer sent to; the
    // destination of each datagram is read so replies can name it.
    if (bind_to.address().is_unspecified()) {
        wildcard_ = bind_to.address().is_v6()
                        ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0
                        : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    }
    // Read back after bind because a requested port of 0 has by then been replaced with the one
    // the kernel picked.
    local_ = socket_.local_endpoint(ec);
    // Left uninitialised on purpose: pages are only touched by what arrives.
    rx_buffers_.reset(new std::uint8_t[kBatch * kMaxDatagram]);
    rx_from_.resize(kBatch);
}

UdpSocket::~UdpSocket() { close(); }

// Errors go into ec and are dropped, so the destructor can call this again after an explicit
// close. Afterwards receive_batch returns 0 and send does nothing.
void UdpSocket::close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

// Gives recvmmsg one slot per read, each with its own 64 KiB stretch of rx_buffers_, sender
// address and control area, then turns every filled slot into one or more entries of out. The
// result counts datagrams, not reads, so it can exceed kBatch.
std::size_t UdpSocket::receive_batch(std::vector<Received>& out) {
    out.clear();
    if (!socket_.is_open()) return 0;
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][kControl];
    std::memset(msgs, 0, sizeof msgs);
    for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i].iov_base = rx_buffers_.get() + i * kMaxDatagram;
        iov[i].iov_len = kMaxDatagram;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = rx_from_[i].data();
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage) <= rx_from_[i].capacity()
                                          ? sizeof(sockaddr_storage)
                                          : static_cast<socklen_t>(rx_from_[i].capacity());
        if (gro_ || wildcard_) {
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
    }
    // An empty queue and a failed read both end here as 0, with out already cleared.
    int n = ::recvmmsg(socket_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        auto& hdr = msgs[i].msg_hdr;
        // The tail of a truncated read is lost, so the whole slot is dropped; the other slots of
        // the batch are still delivered.
        if (hdr.msg_flags & MSG_TRUNC) continue;
        rx_from_[i].resize(hdr.msg_namelen);
        const std::uint8_t* base = rx_buffers_.get() + i * kMaxDatagram;
        const std::size_t len = msgs[i].msg_len;
        std::size_t segment = len;
        asio::ip::address to;
        // With neither option enabled the control length stays 0 from the memset, and the walk is
        // skipped.
        for (cmsghdr* cm = hdr.msg_controllen ? CMSG_FIRSTHDR(&hdr) : nullptr; cm;
             cm = CMSG_NXTHDR(&hdr, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                // Only a positive size replaces the default of the whole read, because a segment
                // of 0 would keep the loop below from advancing.
                if (size > 0) segment = static_cast<std::size_t>(size);
            } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                to = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
            } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
                to = asio::ip::address_v6(bytes);
            }
        }
        // A coalesced buffer holds datagrams of segment bytes; the last may be shorter.
        for (std::size_t off = 0; off < len; off += segment) {
            out.push_back({{base + off, std::min(segment, len - off)}, rx_from_[i], to});
        }
    }
    return out.size();
}

// A failed wait, including one cancelled by close, is thrown into the awaiting coroutine as a
// boost::system::system_error.
asio::awaitable<void> UdpSocket::wait_readable() {
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::use_awaitable);
}

void UdpSocket::send(std::span<const std::uint8_t> buf, std::size_t segment, const UdpEndpoint& to,
                     const asio::ip::address& source_in) {
    if (!socket_.is_open() || buf.empty()) return;
    // From here on segment is nonzero, which the division in send_raw relies on.
    if (segment == 0) segment = buf.size();
    // A source that cannot apply (no packet info on this socket, or the other address family)
    // becomes the default address, which is unspecified and tells the senders to let the kernel
    // choose.
    const auto source = wildcard_ && !source_in.is_unspecified() &&
                                source_in.is_v6() == is_v6()
                            ? source_in
                            : asio::ip::address();
    // The shim must see single datagrams, so buf is cut up and copied here and segmentation
    // offload is bypassed. Whatever the shim returns goes out with the current call's source, even
    // a datagram held back from an earlier call.
    if (shim_) {
        for (std::size_t off = 0; off < buf.size(); off += segment) {
            auto n = std::min(segment, buf.size() - off);
            auto sub = buf.subspan(off, n);
            for (auto& d : shim_->on_send({{sub.begin(), sub.end()}, to})) send_one(d.bytes, d.to, source);
        }
        return;
    }
    send_raw(buf, segment, to, source);
}

// control must be zeroed, aligned for cmsghdr and at least CMSG_SPACE(sizeof(in6_pktinfo)) long,
// the larger of the two forms. The returned length includes padding, so another control message
// can follow directly at that offset; 0 means nothing was written.
std::size_t UdpSocket::source_control(char* control, const asio::ip::address& source) const {
    if (source.is_unspecified()) return 0;
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (source.is_v6()) {
        in6_pktinfo info{};
        const auto bytes = source.to_v6().to_bytes();
        std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in_pktinfo info{};
    // For sending, Linux takes the source from ipi_spec_dst, whereas receive_batch reads the
    // destination from ipi_addr. The interface index stays 0, which leaves the interface to
    // routing.
    info.ipi_spec_dst.s_addr = htonl(source.to_v4().to_uint());
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

void UdpSocket::send_one(std::span<const std::uint8_t> datagram, const UdpEndpoint& to,
                         const asio::ip::address& source) {
    if (source.is_unspecified()) {
        ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
        return;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = source_control(control, source);
    ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
}

// Sends buf in chunks of whole segments. At 1200 bytes, 65000 / 1200 gives 54 segments per call,
// so 120000 bytes go out as 64800 and then 55200. At 40000 bytes only one segment fits, and each
// datagram is sent by itself.
void UdpSocket::send_raw(std::span<const std::uint8_t> buf, std::size_t segment,
                         const UdpEndpoint& to, const asio::ip::address& source) {
    while (!buf.empty()) {
        const std::size_t count = (buf.size() + segment - 1) / segment;
        const std::size_t per_send =
            std::min(kMaxSegments, std::max<std::size_t>(1, kMaxSegmentedBytes / segment));
        if (count == 1 || !gso_ || per_send == 1) {
            if (count == 1) {
                send_one(buf, to, source);
                return;
            }
            for (std::size_t off = 0; off < buf.size(); off += segment) {
                send_one(buf.subspan(off, std::min(segment, buf.size() - off)), to, source);
            }
            return;
        }
        const std::size_t take = std::min(count, per_send) * segment;
        auto chunk = buf.subspan(0, std::min(take, buf.size()));
        iovec iov{const_cast<std::uint8_t*>(chunk.data()), chunk.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) +
                                      CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        const std::size_t source_len = source_control(control, source);
        msg.msg_controllen = source_len + CMSG_SPACE(sizeof(std::uint16_t));
        // The segment size follows the source option, or sits at the start of control when
        // source_len is 0.
        cmsghdr* cm = reinterpret_cast<cmsghdr*>(control + source_len);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
        // These errors switch offload off for the rest of the socket's life. The continue leaves
        // buf unadvanced, so the same bytes are sent again through the single-datagram branch.
        // After any other error, such as a full send buffer, the chunk is skipped and lost.
        if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) < 0 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            // No segmentation offload here: fall back to one datagram each.
            gso_ = false;
            continue;
        }
        buf = buf.subspan(chunk.size());
    }
}

}  // namespace nimbrel::transport

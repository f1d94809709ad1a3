// A STUN responder on 127.0.0.1 for the tests, on a thread of its own. For
// each request it asks `answer` what to do: send an answer naming a mapped
// address (at once, or after stray datagrams), send an answer without one,
// or stay silent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "stun_bytes.hpp"

namespace nimbrel::stun::test {

struct Silent {};
struct Garbage {};
// The answer naming `mapped`, 20 ms after two stray datagrams: an answer of
// another transaction and bytes that are no STUN message.
struct AfterStrays {
    boost::asio::ip::udp::endpoint mapped;
};
using Answer = std::variant<boost::asio::ip::udp::endpoint, Garbage, Silent, AfterStrays>;

class FakeStunServer {
public:
    // `answer` gets the request's sender, as the server saw it.
    explicit FakeStunServer(std::function<Answer(const boost::asio::ip::udp::endpoint&)> answer)
        : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // A short receive timeout lets the thread see stop_.
        timeval tv{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStunServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    void serve() {
        std::uint8_t buf[512];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20) continue;
            ++requests_;
            TransactionId id;
            std::copy(buf + 8, buf + 20, id.begin());
            boost::asio::ip::udp::endpoint sender(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                                  ntohs(from.sin_port));
            auto a = answer_(sender);
            Bytes reply;
            if (auto* mapped = std::get_if<boost::asio::ip::udp::endpoint>(&a)) {
                reply = success(id, *mapped);
            } else if (std::holds_alternative<Garbage>(a)) {
                reply = message(0x0111, id, {});  // a Binding error response
            } else if (auto* late = std::get_if<AfterStrays>(&a)) {
                TransactionId other = id;
                other[0] ^= 0xFF;
                auto stray = success(other, late->mapped);
                ::sendto(fd_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                const std::uint8_t noise[] = {0x17, 0x03, 0x03, 0x00, 0x01, 0x00};
                ::sendto(fd_, noise, sizeof noise, 0, reinterpret_cast<sockaddr*>(&from), len);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                reply = success(id, late->mapped);
            } else {
                continue;
            }
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::function<Answer(const boost::asio::ip::udp::endpoint&)> answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace nimbrel::stun::test

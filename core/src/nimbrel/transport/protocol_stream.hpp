// The framing's stream interface implemented on QUIC streams, so that message
// code reads and writes frames without knowing the transport.
#pragma once

#include <memory>

#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::transport {

class ProtocolSendStream final : public protocol::SendStream {
public:
    explicit ProtocolSendStream(transport::SendStream stream) : stream_(std::move(stream)) {}
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Queues the end of the stream; the connection stays open (even when its
    // last handle goes) until the peer has acknowledged what was queued.
    boost::asio::awaitable<void> finish() override;
    void reset(std::uint64_t error_code) noexcept override;

private:
    transport::SendStream stream_;
};

class ProtocolRecvStream final : public protocol::RecvStream {
public:
    explicit ProtocolRecvStream(transport::RecvStream stream) : stream_(std::move(stream)) {}
    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override;
    boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> out) override;
    void stop(std::uint64_t error_code) noexcept override;
    std::shared_ptr<runtime::ByteBudget> frame_budget() const override { return stream_.frame_budget(); }

private:
    transport::RecvStream stream_;
};

std::unique_ptr<protocol::SendStream> to_protocol(SendStream stream);
std::unique_ptr<protocol::RecvStream> to_protocol(RecvStream stream);
protocol::BiStream to_protocol(BiStream stream);

}  // namespace nimbrel::transport

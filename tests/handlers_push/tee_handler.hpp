// A node's own dispatch with a record of every one-way message it was handed:
// each frame is read whole, noted, and replayed to the dispatch through an
// in-memory pipe, so a test can count what arrived where.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"

namespace nimbrel::handlers::push_test {

struct PushArrival {
    protocol::MessageType type{};
    types::NodeId from{};
    std::string body;
};

class PushTeeHandler final : public connection::StreamHandler {
public:
    std::shared_ptr<connection::StreamHandler> inner;  // set once the node is built

    std::vector<PushArrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::size_t count(protocol::MessageType type) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& a : arrivals_) n += a.type == type;
        return n;
    }

    boost::asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                            std::unique_ptr<protocol::RecvStream> stream) override {
        auto typing = protocol::read_message_type(*stream);
        const protocol::MessageType type = co_await std::move(typing);
        if (type == protocol::MessageType::MeshKeepalive) co_return;
        auto reading = protocol::read_frame_body(*stream, protocol::kCap64MiB);
        const protocol::FrameBody body = co_await std::move(reading);
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back({type, origin.peer, std::string(body.text())});
        }
        auto ex = co_await boost::asio::this_coro::executor;
        auto pipe = protocol::make_pipe(ex);
        auto writing = protocol::write_frame(*pipe.send, type, body.bytes());
        co_await std::move(writing);
        auto finishing = pipe.send->finish();
        co_await std::move(finishing);
        auto handling = inner->handle_uni(std::move(origin), std::move(pipe.recv));
        co_await std::move(handling);
    }

    boost::asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                           protocol::MessageType type) override {
        auto handling = inner->handle_bi(std::move(origin), std::move(stream), type);
        co_await std::move(handling);
    }

private:
    mutable std::mutex mutex_;
    std::vector<PushArrival> arrivals_;
};

}  // namespace nimbrel::handlers::push_test

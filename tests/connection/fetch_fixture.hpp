// What the pull, post-fetch and engagement-fetch tests share: this node's
// manager on a real database, a serving peer on a second QUIC endpoint of
// 127.0.0.1 whose answers each test writes frame by frame, and posts with
// ids that verify.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::connection::test {

using namespace std::chrono_literals;

// One frame as a peer writes it: type byte, announced length, body.
inline std::vector<std::uint8_t> frame_bytes(protocol::MessageType type, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <class T>
std::vector<std::uint8_t> frame_of(protocol::MessageType type, const T& payload) {
    return frame_bytes(type, json::write(payload));
}

inline types::Post make_post(const NodeId& author, int n) {
    types::Post post;
    post.author = author;
    post.content = "post " + std::to_string(n);
    post.timestamp_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(n);
    return post;
}

inline protocol::SyncPost sync_post(const types::Post& post) {
    return {content::compute_post_id(post), post, {}, std::nullopt};
}

// One request as the serving peer read it.
struct SeenRequest {
    protocol::MessageType type{};
    std::string body;
};

class ExchangeFixture : public ManagerFixture {
protected:
    ManagerHandle handle = make();
    ConnectionManager& manager = **handle->try_lock();
    transport::Connection client, server;
    NodeId peer{};

    // A fresh connection to the serving endpoint, as the peer's mesh entry.
    void link_peer() {
        auto [c, s] = connect_pair();
        client = c;
        server = s;
        peer = link_b.node_id();
        add_entry(manager, peer, PeerSlotKind::Local, client);
    }

    // Ends a reply that was written whole. The asking side drops its half of
    // the stream once it has read the reply, and when the reply's bytes
    // reached it in a packet before the one with the end, its stop request
    // can come before the end is queued here: the exchange is over all the
    // same, and the next request is served.
    static asio::awaitable<void> finish_reply(protocol::SendStream& send) {
        try {
            auto finishing = send.finish();
            co_await std::move(finishing);
        } catch (const transport::StreamFailed& e) {
            if (e.error().kind != transport::StreamError::Kind::stopped) throw;
        }
    }

    // What the peer answers to one request: the bytes to write before
    // finishing (none: hold the stream open until the connection ends).
    using Answer = std::function<std::vector<std::uint8_t>(const SeenRequest&)>;

    // Serves the next `count` request streams on `conn`, one after another.
    std::future<void> serve(transport::Connection conn, std::size_t count, Answer answer) {
        auto body = [](ExchangeFixture* self, transport::Connection conn, std::size_t count,
                       Answer answer) -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
                auto accepting = conn.accept_bi();
                auto stream = transport::to_protocol(co_await std::move(accepting));
                auto typing = protocol::read_message_type(*stream.recv);
                SeenRequest seen;
                seen.type = co_await std::move(typing);
                auto reading = protocol::read_frame_body(*stream.recv, 64ull << 20);
                auto request = co_await std::move(reading);
                seen.body = std::string(request.text());
                {
                    std::lock_guard lock(self->seen_mutex);
                    self->seen.push_back(seen);
                }
                auto reply = answer(seen);
                if (reply.empty()) {
                    auto ending = conn.closed();
                    co_await std::move(ending);
                    co_return;
                }
                auto writing = stream.send->write_all(reply);
                co_await std::move(writing);
                auto finishing = finish_reply(*stream.send);
                co_await std::move(finishing);
            }
        };
        return asio::co_spawn(pool.io, body(this, std::move(conn), count, std::move(answer)), asio::use_future);
    }

    template <class T>
    T await(std::future<T> f) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange never ended";
            std::abort();
        }
        return f.get();
    }

    template <class T>
    std::future<T> start(std::function<asio::awaitable<T>()> op) {
        return asio::co_spawn(pool.io, std::move(op), asio::use_future);
    }

    template <class T>
    std::string failure_of(std::future<T> f) {
        try {
            await(std::move(f));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(seen_mutex);
        return seen;
    }

    std::mutex seen_mutex;
    std::vector<SeenRequest> seen;
};

}  // namespace nimbrel::connection::test

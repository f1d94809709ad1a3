// What the blob, pull and push tests share: this node's database and clock,
// a peer on a second QUIC endpoint of 127.0.0.1 whose answers each test
// writes frame by frame, and a way to serve a reply that never ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/protocol/blob_data.hpp"

namespace nimbrel::network::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using connection::test::frame_bytes;
using connection::test::frame_of;
using connection::test::SeenRequest;
using types::NodeId;

class NetDataFixture : public connection::test::ExchangeFixture {
protected:
    // A fresh connection pair to the serving endpoint (not a mesh entry).
    void open_pair() {
        auto [c, s] = connect_pair();
        client = c;
        server = s;
        peer = link_b.node_id();
    }

    // Reads one request on `conn`, writes `head` and keeps the stream open
    // until the connection ends: a peer that announces more than it sends.
    std::future<void> serve_unfinished(transport::Connection conn, std::vector<std::uint8_t> head) {
        auto body = [](NetDataFixture* self, transport::Connection conn,
                       std::vector<std::uint8_t> head) -> asio::awaitable<void> {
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
            auto writing = stream.send->write_all(head);
            co_await std::move(writing);
            auto ending = conn.closed();
            co_await std::move(ending);
        };
        return asio::co_spawn(pool.io, body(this, std::move(conn), std::move(head)), asio::use_future);
    }

    // Waits, in real time and bounded, until `n` more sleeps than `before`
    // have been set on the clock and one of them is still waiting.
    void await_new_sleep(std::uint64_t before, std::uint64_t n = 1) {
        for (int i = 0; i < 20'000 && !(clock->sleeps_started() >= before + n && clock->sleepers() > 0); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(clock->sleeps_started(), before + n) << "the code under test never set its limit";
    }

    // Every file under `dir`, temporary ones included.
    static std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) out.push_back(it->path());
        }
        return out;
    }
};

}  // namespace nimbrel::network::test

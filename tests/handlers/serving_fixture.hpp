// A node's content cases over the in-memory pipe: a real database and blob
// store on a virtual clock, the node's stream dispatch with the content rows
// registered, and requests sent as raw frames from a named peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/handlers/content_cases.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::handlers::test {

namespace asio = boost::asio;
using connection::test::id_of;
using protocol::MessageType;
using Bytes = std::vector<std::uint8_t>;

// A frame as a peer writes it: type, declared length, and `body` (which
// may be shorter than declared).
inline Bytes raw_frame(MessageType type, std::uint32_t declared, std::string_view body) {
    Bytes wire{protocol::to_byte(type), static_cast<std::uint8_t>(declared >> 24),
               static_cast<std::uint8_t>(declared >> 16), static_cast<std::uint8_t>(declared >> 8),
               static_cast<std::uint8_t>(declared)};
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
}

template <class T>
Bytes frame_of(MessageType type, const T& payload) {
    const std::string body = protocol::encode_payload(payload);
    return raw_frame(type, static_cast<std::uint32_t>(body.size()), body);
}

// What the requester saw on its end of one request stream.
struct Answer {
    std::string error;                   // the dispatch's failure; empty on success
    bool handled = false;                // the dispatch call has ended
    std::optional<MessageType> type;     // the reply's type, none when the stream ended bare
    std::string body;
    bool ended_after_reply = false;      // nothing but the end of stream followed

    template <class T>
    T as() const {
        return protocol::decode_payload<T>(body);
    }
};

class ServingTest : public connection::test::ConnectionTest {
protected:
    storage::testing::TempDir blob_dir;
    std::shared_ptr<blob::BlobStore> blobs = blob::BlobStore::open(blob_dir.path(), clock);
    std::shared_ptr<runtime::TaskSet> background = std::make_shared<runtime::TaskSet>(io.get_executor(), "serving");
    connection::ManagerHandle manager;
    std::shared_ptr<CaseTable> table = std::make_shared<CaseTable>();
    std::shared_ptr<NodeStreamHandler> handler;
    crypto::Seed identity_seed{};
    connection::NodeId us{};
    connection::NodeId peer = id_of(7);

    ServingTest() {
        identity_seed.fill(0x42);
        us = crypto::public_key_from_seed(identity_seed);
        auto c = config();
        c.blob_store = blobs;
        c.our_node_id = us;
        c.network_key_id = us;
        manager = connection::make_manager(std::move(c));
        register_content_cases(*table, ContentServices{identity_seed, clock, background, no_resolver()});
        handler = std::make_shared<NodeStreamHandler>(table, clock);
    }
    ~ServingTest() override {
        background->stop();
        settle();
    }

    static connection::AddressResolver no_resolver() {
        return [](const connection::ManagerHandle&, const connection::NodeId&)
                   -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
    }

    // One open request stream: the requester's halves and the dispatch's outcome.
    struct OpenRequest {
        protocol::BiStream theirs;
        std::shared_ptr<connection::test::Outcome> handled;
    };

    // Starts the dispatch of a stream from `from` and writes `wire` on it;
    // `finish` ends the requester's side after it.
    // `options` shape both directions (a small capacity is a requester that
    // opens little flow-control window for the reply).
    OpenRequest open(Bytes wire, const connection::NodeId& from, bool finish = true,
                     protocol::PipeOptions options = {}) {
        auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor(), options);
        auto write = [](protocol::SendStream* send, Bytes wire, bool finish) -> asio::awaitable<void> {
            co_await send->write_all(wire);
            if (finish) co_await send->finish();
        };
        spawn(write(theirs.send.get(), std::move(wire), finish));
        auto serve = [](std::shared_ptr<NodeStreamHandler> h, connection::ManagerHandle m, connection::NodeId from,
                        protocol::BiStream stream) -> asio::awaitable<void> {
            const MessageType type = co_await protocol::read_message_type(*stream.recv);
            connection::StreamOrigin origin{m, from, {}};
            auto handling = h->handle_bi(std::move(origin), std::move(stream), type);
            co_await std::move(handling);
        };
        auto handled = spawn(serve(handler, manager, from, std::move(ours)));
        return {std::move(theirs), std::move(handled)};
    }

    // Reads what came back on an open request, once the dispatch has ended.
    Answer collect(OpenRequest& req) {
        settle();
        Answer a;
        a.handled = req.handled->done;
        a.error = req.handled->message();
        auto read = [](protocol::RecvStream* recv, Answer* a) -> asio::awaitable<void> {
            try {
                a->type = co_await protocol::read_message_type(*recv);
            } catch (const std::exception&) {
                co_return;
            }
            auto body = co_await protocol::read_frame_body(*recv, protocol::kCap64MiB);
            a->body = std::string(body.text());
            std::uint8_t extra = 0;
            a->ended_after_reply = co_await recv->read_some({&extra, 1}) == 0;
        };
        run(read(req.theirs.recv.get(), &a));
        return a;
    }

    Answer exchange(Bytes wire, const connection::NodeId& from) {
        auto req = open(std::move(wire), from);
        return collect(req);
    }

    template <class T>
    Answer ask(MessageType type, const T& payload, const connection::NodeId& from) {
        return exchange(frame_of(type, payload), from);
    }

    template <class F>
    void with_db(F f) {
        run([this, f]() -> asio::awaitable<void> {
            auto db = co_await pool->get();
            f(*db);
        }());
    }

    // A stored post; its id is its hash.
    types::PostId store_post(const connection::NodeId& author, std::uint64_t ts,
                             types::PostVisibility visibility = {}, std::string content = "hello",
                             std::optional<types::VisibilityIntent> intent = std::nullopt) {
        types::Post post{author, std::move(content) + std::to_string(ts), {}, ts};
        const auto id = content::compute_post_id(post);
        with_db([&](storage::Storage& db) {
            if (intent) {
                db.store_post_with_intent(id, post, visibility, *intent);
            } else {
                db.store_post_with_visibility(id, post, visibility);
            }
        });
        return id;
    }
};

}  // namespace nimbrel::handlers::test

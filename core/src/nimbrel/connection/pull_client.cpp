// The pull's request, the storing of its reply and the downstream notices.
#include "nimbrel/connection/pull_client.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

// A write whose failure the pull does not report: logged at trace, dropped.
template <class F>
void dropping_errors(F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        log()->trace("Write failed error={}", e.what());
    }
}

void add_once(std::vector<NodeId>& list, const NodeId& id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Every followed author (a followed node's recorded persona among them,
// asked for from the node's sync time), then this node's own personas, then
// its network id, which others follow it by.
asio::awaitable<protocol::PullSyncRequestPayload> build_request(storage::StoragePool& pool, NodeId self) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    protocol::PullSyncRequestPayload request;
    request.follows = storage::list_followed_authors(db->db());
    request.since_ms = or_empty([&] { return db->get_follows_with_last_sync(); });
    const auto personas = or_empty([&] { return storage::list_followed_personas(db->db()); });
    std::vector<std::pair<NodeId, std::uint64_t>> persona_times;
    for (const auto& [node, persona] : personas) {
        for (const auto& [followed, time] : request.since_ms) {
            if (followed == node) persona_times.emplace_back(persona, time);
        }
    }
    request.since_ms.insert(request.since_ms.end(), persona_times.begin(), persona_times.end());
    auto identities = or_empty([&] { return db->list_posting_identities(); });
    for (const auto& identity : identities) add_once(request.follows, identity.node_id);
    add_once(request.follows, self);
    co_return request;
}

asio::awaitable<protocol::PullSyncResponsePayload> read_reply(protocol::RecvStream& recv) {
    auto typing = protocol::read_reply_type(recv, protocol::reply_checks::kPullSync);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::PullSyncResponsePayload>(recv, kReplyBodyMax);
    co_return co_await std::move(reading);
}

asio::awaitable<protocol::PullSyncResponsePayload> exchange(transport::Connection conn,
                                                            protocol::PullSyncRequestPayload request) {
    auto requesting = open_request(std::move(conn), protocol::MessageType::PullSyncRequest, std::move(request));
    auto stream = co_await std::move(requesting);
    auto reading = read_reply(*stream.recv);
    co_return co_await std::move(reading);
}

// The pipe's exchange: the sending half is finished only once the reply is
// in. By then the relay may have ended the pipe already (it does at the
// target's end of stream), so a failed finish loses nothing.
asio::awaitable<protocol::PullSyncResponsePayload> exchange_on_pipe(protocol::BiStream& stream,
                                                                    protocol::PullSyncRequestPayload request) {
    auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::PullSyncRequest, request);
    co_await std::move(writing);
    auto reading = read_reply(*stream.recv);
    auto reply = co_await std::move(reading);
    try {
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    } catch (const transport::StreamFailed& e) {
        log()->trace("Piped request's finish failed error={}", e.what());
    }
    co_return reply;
}

// Tells the serving peer, one stream per post, that this node now keeps a
// copy of what it got from it. Best effort: a stream that cannot be opened
// skips its post, a failed write is ignored.
asio::awaitable<void> register_downstream(transport::Connection conn, std::vector<types::PostId> post_ids,
                                          std::shared_ptr<runtime::Clock> clock) {
    if (post_ids.size() > kMaxDownstreamRegistrations) post_ids.resize(kMaxDownstreamRegistrations);
    for (const auto& post_id : post_ids) {
        std::unique_ptr<protocol::SendStream> send;
        try {
            auto opening = runtime::with_timeout(*clock, kRegistrationStepLimit, conn.open_uni(),
                                                 "stream open timed out (10s)");
            send = transport::to_protocol(co_await std::move(opening));
        } catch (const std::exception& e) {
            log()->trace("Downstream registration skipped post_id={} error={}", types::id_to_hex(post_id), e.what());
            continue;
        }
        try {
            auto body = [](protocol::SendStream& s, protocol::PostDownstreamRegisterPayload p) -> asio::awaitable<void> {
                auto writing = protocol::write_typed_message(s, protocol::MessageType::PostDownstreamRegister, p);
                co_await std::move(writing);
                auto finishing = s.finish();
                co_await std::move(finishing);
            };
            auto sending = runtime::timeout(*clock, kRegistrationStepLimit, body(*send, {post_id}));
            co_await std::move(sending);
        } catch (const std::exception& e) {
            log()->trace("Downstream registration failed post_id={} error={}", types::id_to_hex(post_id), e.what());
        }
    }
}

struct Received {
    std::vector<types::PostId> new_posts;
    std::set<NodeId> authors;
    // The newest kept public post whose author the request did not name.
    std::optional<std::pair<std::uint64_t, NodeId>> unlisted_public;
};

// Runs `work` in one transaction and commits what it wrote before it
// failed: one commit for a whole reply instead of one per row, and a
// failure part-way still keeps what was stored before it. The failure is
// raised after the commit.
template <class F>
void in_one_commit(storage::Storage& db, F&& work) {
    std::exception_ptr failure;
    db.transaction([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

// Every post in the order received: skipped when deleted by its author or
// when its id does not verify, otherwise through the intake, each post in a
// savepoint of its own so that a refused one leaves nothing behind (a post
// without an intent is one row, which the store writes in a savepoint of
// its own already). Runs inside the caller's transaction.
Received store_posts(storage::Storage& db, const std::vector<protocol::SyncPost>& posts,
                     const std::vector<NodeId>& asked) {
    Received out;
    for (const auto& sp : posts) {
        if (db.is_deleted(sp.id, sp.post.author)) continue;
        if (!content::verify_post_id(sp.id, sp.post)) continue;
        try {
            auto receive = [&] { return control::receive_post(db, sp.id, sp.post, sp.visibility, sp.intent); };
            const bool inserted = sp.intent ? db.transaction(receive) : receive();
            if (inserted) out.new_posts.push_back(sp.id);
            out.authors.insert(sp.post.author);
            if (sp.visibility.is_public() &&
                std::find(asked.begin(), asked.end(), sp.post.author) == asked.end() &&
                (!out.unlisted_public || sp.post.timestamp_ms > out.unlisted_public->first)) {
                out.unlisted_public = std::pair{sp.post.timestamp_ms, sp.post.author};
            }
        } catch (const std::exception& e) {
            log()->warn("rejecting post post_id={} error={}", types::id_to_hex(sp.id), e.what());
        }
    }
    return out;
}

// A visibility change counts only from the post's own author, and only when
// that author is the node serving it: anyone else could otherwise expose or
// hide another's post.
std::uint64_t apply_visibility_updates(storage::Storage& db, const std::vector<types::VisibilityUpdate>& updates,
                                       const NodeId& serving_peer) {
    std::uint64_t applied = 0;
    for (const auto& update : updates) {
        auto stored = db.get_post(update.post_id);
        if (!stored) continue;
        if (stored->author != update.author || update.author != serving_peer) continue;
        if (db.update_post_visibility(update.post_id, update.visibility)) ++applied;
    }
    return applied;
}

}  // namespace

asio::awaitable<PeerExchange> mesh_exchange(const ManagerHandle& manager, const NodeId& peer) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto it = m->connections.find(peer);
    if (it == m->connections.end()) throw Error("not connected to " + types::id_to_hex(peer));
    co_return PeerExchange{it->second.conn, m->storage, m->clock, m->our_node_id};
}

namespace {

// After a pull from a followed node, the author of the public posts it
// served unasked is the node's default persona: only the node itself can
// have passed them, as posts of the id the request follows it by.
void record_persona(storage::Storage& db, const NodeId& node, const NodeId& persona) {
    const auto outcome = storage::record_followed_persona(db.db(), node, persona);
    if (outcome == storage::PersonaRecord::Recorded) {
        log()->info("Persona of followed node recorded node={} persona={}", types::id_to_hex(node),
                    types::id_to_hex(persona));
    } else if (outcome == storage::PersonaRecord::Changed) {
        log()->info("Persona of followed node changed node={} persona={}", types::id_to_hex(node),
                    types::id_to_hex(persona));
    }
}

// Stores a pull's reply from `peer`, and what the node learns from it, in
// one commit; visibility changes and the persona of a followed node only
// when the serving node is `authenticated` (the transport proved who it is).
// A failure storing the posts keeps the posts stored before it and records
// nothing else.
asio::awaitable<std::pair<PullSyncStats, Received>> store_reply(storage::StoragePool& storage,
                                                                const protocol::PullSyncResponsePayload& response,
                                                                const std::vector<NodeId>& asked, const NodeId& peer,
                                                                std::optional<NodeId> authenticated,
                                                                runtime::Clock& clock) {
    const std::uint64_t now = now_ms(clock);
    PullSyncStats stats;
    Received received;
    auto getting = storage.get();
    auto db = co_await std::move(getting);
    in_one_commit(*db, [&] {
        received = store_posts(*db, response.posts, asked);
        stats.new_posts = received.new_posts.size();
        try {
            db->touch_file_holders(received.new_posts, peer, {}, storage::HolderDirection::Received);
        } catch (const std::exception& e) {
            log()->trace("Holder batch failed, recording one by one error={}", e.what());
            for (const auto& id : received.new_posts) {
                dropping_errors([&] { db->touch_file_holder(id, peer, {}, storage::HolderDirection::Received); });
            }
        }
        if (authenticated && received.unlisted_public) {
            dropping_errors([&] { record_persona(*db, *authenticated, received.unlisted_public->second); });
        }
        for (const auto& author : received.authors) {
            dropping_errors([&] { db->update_follow_last_sync(author, now); });
            dropping_errors([&] {
                if (auto node = storage::node_of_followed_persona(db->db(), author)) db->update_follow_last_sync(*node, now);
            });
        }
        if (authenticated) {
            stats.visibility_updates = apply_visibility_updates(*db, response.visibility_updates, *authenticated);
        }
    });
    co_return std::pair{stats, std::move(received)};
}

}  // namespace

asio::awaitable<PullSyncStats> pull_from_peer_unlocked(transport::Connection conn,
                                                       std::shared_ptr<storage::StoragePool> storage, NodeId peer,
                                                       std::shared_ptr<runtime::Clock> clock, NodeId self) {
    auto building = build_request(*storage, self);
    auto request = co_await std::move(building);
    const auto asked = request.follows;

    auto exchanging = runtime::with_timeout(*clock, kPullLimit, exchange(conn, std::move(request)),
                                            "pull timed out (30s)");
    auto response = co_await std::move(exchanging);

    auto storing = store_reply(*storage, response, asked, peer, conn.remote_node_id(), *clock);
    auto stored = co_await std::move(storing);
    PullSyncStats stats = stored.first;
    Received received = std::move(stored.second);

    if (!received.new_posts.empty()) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, register_downstream(std::move(conn), std::move(received.new_posts), std::move(clock)),
                       asio::detached);
    }
    co_return stats;
}

asio::awaitable<PullSyncStats> pull_over_pipe(protocol::BiStream stream, std::shared_ptr<storage::StoragePool> storage,
                                              NodeId peer, std::shared_ptr<runtime::Clock> clock, NodeId self) {
    auto building = build_request(*storage, self);
    auto request = co_await std::move(building);
    const auto asked = request.follows;

    auto exchanging = runtime::with_timeout(*clock, kPullLimit, exchange_on_pipe(stream, std::move(request)),
                                            "pull timed out (30s)");
    auto response = co_await std::move(exchanging);

    auto storing = store_reply(*storage, response, asked, peer, std::nullopt, *clock);
    auto stored = co_await std::move(storing);
    co_return stored.first;
}

asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle& manager, const NodeId& peer) {
    auto looking = mesh_exchange(manager, peer);
    auto target = co_await std::move(looking);
    auto pulling = pull_from_peer_unlocked(std::move(target.conn), std::move(target.storage), peer,
                                           std::move(target.clock), target.self);
    co_return co_await std::move(pulling);
}

}  // namespace nimbrel::connection

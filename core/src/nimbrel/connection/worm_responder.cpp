// The four answer forms, the single forward and the wide referral.
#include "nimbrel/connection/worm_responder.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// Turns an incoming query into at most one answer. The entry point decodes and bounds the query,
// then under a short manager lock filters repeated ids, copies what the answer needs and tries to
// take a forward slot. With the lock released, the handler looks for holders and needles locally,
// and asks its own mesh peers only when both come up empty and the ttl is above 0. It then adds a
// wide referral and writes under a time limit.
auto log() { return util::logger("connection"); }

struct Holders {
    std::optional<NodeId> post;
    std::optional<NodeId> blob;
    // Decides whether an answer without a located needle is still worth giving in place of a
    // forward.
    bool any() const { return post || blob; }
};

// Reads that fail leave a holder unknown; the answer goes on.
asio::awaitable<Holders> find_holders(const WormContext& ctx, blob::BlobStore* blob_store,
                                      const protocol::WormQueryPayload& query) {
    Holders h;
    if (query.post_id) {
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        bool stored = false;
        try {
            // A failed read leaves stored false, so the recorded holders below are still tried.
            stored = db->get_post_with_visibility(*query.post_id).has_value();
        } catch (const std::exception&) {
        }
        if (stored) {
            h.post = ctx.our_node_id;
        } else {
            try {
                auto holders = db->get_file_holders(*query.post_id);
                // Only the first recorded holder is named; an empty list leaves the post without
                // one.
                if (!holders.empty()) h.post = holders.front().peer;
            } catch (const std::exception&) {
            }
        }
    }
    if (query.blob_id) {
        bool on_disk = false;
        try {
            // A null blob store counts as not having the blob, and the lookup goes on to the
            // database.
            on_disk = blob_store && blob_store->has(*query.blob_id);
        } catch (const std::exception&) {
        }
        if (on_disk) {
            h.blob = ctx.our_node_id;
        } else {
            auto getting = ctx.storage->get();
            auto db = co_await std::move(getting);
            try {
                // Holders are recorded per post, so a blob's holder is found in two steps: from
                // the blob to its post, then from the post to its file holders.
                if (auto post_id = db->get_blob_post_id(*query.blob_id)) {
                    auto holders = db->get_file_holders(*post_id);
                    if (!holders.empty()) h.blob = holders.front().peer;
                }
            } catch (const std::exception&) {
            }
        }
    }
    co_return h;
}

std::vector<NodeId> needles_of(const protocol::WormQueryPayload& query) {
    // The target comes first because the needles are tried in order; a recent peer should only be
    // reported when the target itself is not among the matches.
    std::vector<NodeId> needles{query.target};
    needles.insert(needles.end(), query.needle_peers.begin(), query.needle_peers.end());
    return needles;
}

// Asks this node's own mesh peers once, with ttl 0, so the query goes no
// further than them.
asio::awaitable<std::optional<types::WormResult>> forward(const WormContext& ctx,
                                                          const protocol::WormQueryPayload& query,
                                                          const NodeId& asker) {
    std::vector<std::pair<NodeId, transport::Connection>> peers;
    for (const auto& [id, conn] : ctx.mesh_connections) {
        // The asker is skipped even when its visited list does not name it, since it is the one
        // waiting for this answer.
        if (id == asker) continue;
        if (std::find(query.visited.begin(), query.visited.end(), id) != query.visited.end()) continue;
        peers.emplace_back(id, conn);
    }
    if (peers.empty()) co_return std::nullopt;
    // The copy keeps the worm id, which lets a peer reached over two paths recognise the repeat
    // and answer it at once.
    auto forwarded = query;
    forwarded.ttl = 0;
    auto fanning = runtime::timeout(*ctx.clock, kWormForwardLimit,
                                    fan_out_worm_query_all(std::move(peers), std::move(forwarded)));
    auto outcome = co_await std::move(fanning);
    if (!outcome) co_return std::nullopt;
    // Only the result is passed on. Referrals from the forward are dropped, as the handler picks
    // one of its own.
    co_return std::move(outcome->result);
}

asio::awaitable<void> write_answer(protocol::SendStream& send, protocol::WormResponsePayload answer) {
    auto writing = protocol::write_typed_message(send, protocol::MessageType::WormResponse, answer);
    co_await std::move(writing);
    auto finishing = send.finish();
    co_await std::move(finishing);
}

asio::awaitable<void> write_answer_within(runtime::Clock& clock, protocol::SendStream& send,
                                          protocol::WormResponsePayload answer) {
    // The limit covers both the write and the finish, so an asker that stops reading cannot hold
    // the handler for longer. Running out of time is an error here, unlike in the forward, where
    // it gives none.
    auto writing = runtime::with_timeout(clock, kWormAnswerWriteLimit, write_answer(send, std::move(answer)),
                                         "worm answer write timed out (10s)");
    co_await std::move(writing);
}

}  // namespace

asio::awaitable<std::optional<WideReferral>> pick_wide_referral(const MeshPeerKinds& peers,
                                                                storage::StoragePool& storage,
                                                                const NodeId& excluded) {
    std::vector<NodeId> candidates, wide;
    for (const auto& [id, kind] : peers) {
        if (id == excluded) continue;
        candidates.push_back(id);
        if (kind == PeerSlotKind::Wide) wide.push_back(id);
    }
    if (candidates.empty()) co_return std::nullopt;
    // The choice is made once, before addresses are read. With a wide peer A that has no stored
    // address and a non-wide B that has one, only A is tried and there is no referral.
    const auto& tried = wide.empty() ? candidates : wide;
    auto getting = storage.get();
    auto db = co_await std::move(getting);
    for (const auto& id : tried) {
        try {
            // A candidate whose record cannot be read is passed over like one without an address.
            if (auto text = first_stored_address(*db, id)) co_return WideReferral{id, std::move(*text)};
        } catch (const std::exception&) {
        }
    }
    co_return std::nullopt;
}

// Must run before the query is used: 25 needle peers become 10, so with the target at most 11
// needles are looked up, and a forwarded copy carries the shorter lists on.
void bound_worm_query(protocol::WormQueryPayload& query) {
    if (query.needle_peers.size() > kMaxQueryNeedles) query.needle_peers.resize(kMaxQueryNeedles);
    if (query.visited.size() > kMaxQueryVisited) query.visited.resize(kMaxQueryVisited);
}

asio::awaitable<void> handle_worm_query_unlocked(WormContext ctx, std::shared_ptr<blob::BlobStore> blob_store,
                                                 MeshPeerKinds peers, protocol::WormQueryPayload query,
                                                 std::unique_ptr<protocol::SendStream> send, NodeId asker,
                                                 std::optional<PeerSlots::Slot> forward_slot) {
    auto finding = find_holders(ctx, blob_store.get(), query);
    const Holders holders = co_await std::move(finding);
    auto locating = locate_needle(ctx, needles_of(query));
    auto found = co_await std::move(locating);

    protocol::WormResponsePayload answer = protocol::WormResponsePayload::empty(query.worm_id);
    // The forms are tried in order. A located needle comes first and carries any known holders
    // along; holders alone come next and rule out a forward, even when the ttl would allow it.
    if (found) {
        answer.found = true;
        answer.found_id = found->node;
        answer.addresses = std::move(found->addresses);
        answer.reporter = ctx.our_node_id;
        answer.post_holder = holders.post;
        answer.blob_holder = holders.blob;
    } else if (holders.any()) {
        answer.reporter = ctx.our_node_id;
        answer.post_holder = holders.post;
        answer.blob_holder = holders.blob;
    } else if (query.ttl > 0) {
        auto forwarding = forward(ctx, query, asker);
        if (auto result = co_await std::move(forwarding)) {
            answer.found = true;
            answer.found_id = result->node_id;
            answer.addresses = std::move(result->addresses);
            // The reporter is the one named by the forwarded answer, not this node, so the asker
            // learns where the knowledge came from.
            answer.reporter = result->reporter;
            answer.post_holder = result->post_holder;
            answer.blob_holder = result->blob_holder;
        }
    }
    // The forward is over: the asker's slot is given back before its answer
    // goes out, so that an asker who has the answer can be forwarded for again.
    forward_slot.reset();
    // Done for each form, so an answer that found nothing can still give the asker a next step.
    auto picking = pick_wide_referral(peers, *ctx.storage, asker);
    answer.wide_referral = co_await std::move(picking);
    auto writing = write_answer_within(*ctx.clock, *send, std::move(answer));
    co_await std::move(writing);
}

asio::awaitable<void> serve_worm_query(const ManagerHandle& manager, AddressResolver resolve, const NodeId& asker,
                                       const protocol::FrameBody& body, std::unique_ptr<protocol::SendStream> send) {
    protocol::WormQueryPayload query;
    try {
        query = protocol::decode_payload<protocol::WormQueryPayload>(body.text());
    } catch (const std::exception& e) {
        log()->debug("Worm query unreadable peer={} error={}", types::id_to_hex(asker), e.what());
        // Returning here drops the send stream without writing an answer.
        co_return;
    }
    bound_worm_query(query);
    std::optional<PeerSlots::Slot> forward_slot;
    std::optional<WormContext> ctx;
    std::shared_ptr<blob::BlobStore> blob_store;
    MeshPeerKinds peers;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        // Copied out on its own because a repeated query gets no context, yet its answer still
        // needs a clock for the write limit.
        clock = m->clock;
        // Checking and recording are one step under the lock, so of two copies of a query arriving
        // together only one goes on to the lookup.
        if (!m->seen_worm_ids.check_and_record(query.worm_id, m->now_ms())) {
            // Everything the lookup needs is copied inside this block. The resolver locks the
            // manager itself, so the lookup has to wait until this lock is released.
            ctx = snapshot_locked(*m, manager, std::move(resolve));
            blob_store = m->blob_store;
            if (query.ttl > 0) {
                // A slot is asked for only when a forward is possible, so repeats and queries with
                // ttl 0 use none.
                if (auto slot = PeerSlots::try_take(m->worm_forwards, asker)) {
                    forward_slot.emplace(std::move(*slot));
                } else {
                    query.ttl = 0;  // answered from what this node knows
                }
            }
            for (const auto& [id, entry] : m->connections) {
                if (id != asker && id != m->our_node_id) peers.emplace_back(id, entry.slot_kind);
            }
        }
    }
    try {
        if (!ctx) {
            // Seen within the window: answered at once, without a lookup.
            auto writing = write_answer_within(*clock, *send, protocol::WormResponsePayload::empty(query.worm_id));
            co_await std::move(writing);
            co_return;
        }
        // The slot moves into the handler with the rest, so it is also given back when the handler
        // fails before its own reset.
        auto answering = handle_worm_query_unlocked(std::move(*ctx), std::move(blob_store), std::move(peers),
                                                    std::move(query), std::move(send), asker, std::move(forward_slot));
        co_await std::move(answering);
    } catch (const std::exception& e) {
        // Cancellation has to pass through so that the task unwinds; other errors end in the log.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Worm query handler failed error={}", e.what());
    }
}

}  // namespace nimbrel::connection

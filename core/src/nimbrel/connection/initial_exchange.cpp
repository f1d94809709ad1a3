// Both sides of the initial exchange and the storing of the peer's record.
#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/request_stream.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/connection/neighbour_caps.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using protocol::InitialExchangePayload;
using protocol::MessageType;
using types::NodeId;
using types::SocketAddr;

namespace {

// Trades one record with a peer over a bidirectional stream and writes what comes back to the
// database under that peer's id. The connecting side builds its record, sends it, then waits for
// the peer's record or a refusal; the accepting side reads, answers, and only then stores. Both
// connecting entry points meet in write_then_answer, and both sides end in
// process_exchange_payload. Pooled storage connections are borrowed for database work only, so
// none is held while the network is awaited. The coroutines pass records, streams and ids by
// reference, so whoever awaits them must keep those objects alive until they finish.
auto log() { return util::logger("connection"); }

// The peer's list without our id, at most the last kExchangeMaxListedIds.
std::vector<NodeId> ring_without(const std::vector<NodeId>& ids, const NodeId& ours) {
    // Our id is filtered out before the cap is applied, so it never takes a place from another id.
    // The order sent is kept, and so are duplicates.
    std::vector<NodeId> out;
    // The reservation stops at the cap whatever length the peer sent; a longer list still grows
    // past it until it is trimmed below.
    out.reserve(std::min(ids.size(), kExchangeMaxListedIds));
    for (const auto& id : ids) {
        if (id != ours) out.push_back(id);
    }
    if (out.size() > kExchangeMaxListedIds) {
        // Drops from the front, since the last ids sent are the ones kept: of 10,003 ids that are
        // not ours, the first 3 go and the last 10,000 stay.
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kExchangeMaxListedIds));
    }
    return out;
}

// Storage failures past the rings are skipped: one bad row must not cost
// the peer the rest of its record.
template <class F>
void quietly(F&& fn) {
    // Leaves no log line. Only exceptions derived from std::exception are swallowed; anything else
    // still reaches the caller.
    try {
        fn();
    } catch (const std::exception&) {
    }
}

// Limits what one reporter can add, counting only usable entries. With 3 malformed ids followed by
// 12 good entries, the first 10 good ones are stored; the malformed ones cost no place.
void store_peer_addresses(storage::Storage& db, const NodeId& reporter,
                          const std::vector<types::PeerWithAddress>& entries) {
    std::size_t used = 0;
    for (const auto& entry : entries) {
        if (used == kExchangeMaxPeerAddresses) break;
        auto id = types::id_from_hex(entry.n);
        if (!id) continue;
        std::vector<SocketAddr> addresses;
        for (const auto& text : entry.a) {
            // Texts that do not parse are not counted either, so the 16 places go to the first 16
            // addresses that do.
            if (addresses.size() == kExchangeMaxAddressesPerPeer) break;
            if (auto parsed = storage::parse_socket_addr(text)) addresses.push_back(*parsed);
        }
        if (addresses.empty()) continue;
        // Counted before the store is tried, so an entry whose write fails has still used its
        // place.
        ++used;
        quietly([&] { store_reported_addresses(db, *id, addresses, reporter); });
    }
}

// The signed deletes of a record, at most kExchangeMaxDeletes of them, in
// the order sent. Checked in slices with a yield between, so that a long
// list does not hold the thread from the other tasks.
asio::awaitable<std::vector<types::DeleteRecord>> verified_deletes(const std::vector<types::DeleteRecord>& deletes) {
    std::vector<types::DeleteRecord> valid;
    // The cap is on records checked, not on records found valid: of 12,000 sent, the first 10,000
    // are verified and the rest ignored, even if none of those passed. This bounds the signature
    // work for one peer.
    const std::size_t n = std::min(deletes.size(), kExchangeMaxDeletes);
    for (std::size_t i = 0; i < n; ++i) {
        // This reference points into the caller's list and the loop suspends below, so the list
        // must outlive the whole coroutine.
        const auto& del = deletes[i];
        if (crypto::verify_delete_signature(del.author, del.post_id, del.signature)) valid.push_back(del);
        // With a batch of 500 the first yield comes after index 499; a full 10,000 records give 20
        // yields.
        if ((i + 1) % kExchangeDeleteBatch == 0) {
            auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await std::move(yielding);
        }
    }
    co_return valid;
}

// A text a peer sent that should be a socket address: its canonical form,
// or none when it is not one.
std::optional<std::string> address_text(const std::optional<std::string>& text) {
    // Length is tested before parsing: a text of exactly 64 characters is still parsed, one of 65
    // is not.
    if (!text || text->size() > kExchangeMaxAddressText) return std::nullopt;
    auto parsed = storage::parse_socket_addr(*text);
    if (!parsed) return std::nullopt;
    return storage::socket_addr_text(*parsed);
}

// A device role a peer sent: one of the three known texts, or none.
std::optional<std::string> known_role(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The match is exact, so a different spelling or letter case of a role counts as unknown.
    for (auto role : {types::DeviceRole::Intermittent, types::DeviceRole::Available, types::DeviceRole::Persistent}) {
        if (*text == types::to_text(role)) return *text;
    }
    return std::nullopt;
}

// Shared by the two sides: the connecting side sends its request through it, the accepting side
// its reply. The payload is only referenced and has to live in the awaiting frame.
asio::awaitable<void> write_and_finish(protocol::SendStream& send, const InitialExchangePayload& payload) {
    auto writing = protocol::write_typed_message(send, MessageType::InitialExchange, payload);
    co_await std::move(writing);
    auto finishing = finish_request(send);
    co_await std::move(finishing);
}

// Turns the peer's reply into an outcome. A refusal is a normal return value carrying the optional
// redirect, and nothing of the peer is stored for it; a record is stored before the acceptance is
// returned.
asio::awaitable<InitialExchangeOutcome> await_answer(protocol::RecvStream& recv, storage::StoragePool& storage,
                                                     NodeId our_node_id, NodeId peer) {
    auto typing = protocol::read_reply_type(recv, protocol::reply_checks::kInitialExchange);
    const MessageType type = co_await std::move(typing);
    if (type == MessageType::RefuseRedirect) {
        auto reading = protocol::read_payload<protocol::RefuseRedirectPayload>(recv, kExchangeMax);
        auto refusal = co_await std::move(reading);
        co_return ExchangeRefused{std::move(refusal.redirect)};
    }
    auto reading = protocol::read_payload<InitialExchangePayload>(recv, kExchangeMax);
    const InitialExchangePayload record = co_await std::move(reading);
    // An absent flag means no duplicate. The flag does not stop the record from being stored; it
    // only travels on in ExchangeAccepted for the caller to act on.
    const bool duplicate = record.duplicate_active.value_or(false);
    if (duplicate) log()->warn("Anchor reports duplicate identity active on network peer={}", types::id_to_hex(peer));
    auto processing = process_exchange_payload(storage, our_node_id, peer, record);
    co_await std::move(processing);
    co_return ExchangeAccepted{duplicate};
}

// The stream and the request are taken by value so that they live in this frame, while the two
// steps below work on references to them.
asio::awaitable<InitialExchangeOutcome> write_then_answer(protocol::BiStream stream, storage::StoragePool& storage,
                                                        NodeId peer, NodeId our_node_id,
                                                        InitialExchangePayload request) {
    auto sending = write_and_finish(*stream.send, request);
    co_await std::move(sending);
    auto answering = await_answer(*stream.recv, storage, our_node_id, peer);
    co_return co_await std::move(answering);
}

// The connection handle is a parameter held by value, so it lasts until the exchange on its stream
// is over.
asio::awaitable<InitialExchangeOutcome> open_then_exchange(transport::Connection conn, storage::StoragePool& storage,
                                                         NodeId peer, NodeId our_node_id,
                                                         InitialExchangePayload request) {
    auto opening = conn.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto exchanging = write_then_answer(std::move(stream), storage, peer, our_node_id, std::move(request));
    co_return co_await std::move(exchanging);
}

// The whole exchange under its one limit: a peer that grants no stream, or
// takes the request slowly, is given up as one that never answers.
asio::awaitable<InitialExchangeOutcome> within_limit(runtime::Clock& clock, const NodeId& peer,
                                                     asio::awaitable<InitialExchangeOutcome> exchange) {
    // An awaitable does not run before it is awaited, so no step of the exchange has started when
    // it is handed over, and opening the stream counts against the limit.
    auto limited = runtime::timeout(clock, kExchangeLimit, std::move(exchange));
    auto outcome = co_await std::move(limited);
    // An empty result means the limit passed first. It becomes an exception, so a caller can tell
    // it from a refusal, which is returned as a value.
    if (!outcome) {
        log()->warn("Initial exchange timed out (10s) peer={}", types::id_to_hex(peer));
        throw Error(kExchangeTimedOut);
    }
    co_return std::move(*outcome);
}

// The reply is built before the requester's record is stored, so it does not echo what that record
// just taught us. It is also sent first: a failure while storing does not cost the requester its
// answer, though this side then reports an error.
asio::awaitable<void> accept_steps(protocol::BiStream& stream, storage::StoragePool& storage, NodeId requester,
                                   std::optional<SocketAddr> remote_addr, ExchangeSelf self, bool duplicate) {
    auto reading = protocol::read_payload<InitialExchangePayload>(*stream.recv, kExchangeMax);
    const InitialExchangePayload request = co_await std::move(reading);
    auto building = build_exchange_payload(storage, self, remote_addr, duplicate);
    const InitialExchangePayload reply = co_await std::move(building);
    if (duplicate) {
        log()->warn("Duplicate identity detected — notifying connecting node peer={}", types::id_to_hex(requester));
    }
    auto replying = write_and_finish(*stream.send, reply);
    co_await std::move(replying);
    auto processing = process_exchange_payload(storage, self.node_id, requester, request);
    co_await std::move(processing);
}

}  // namespace

// None of the storage reads is wrapped in quietly: one that throws fails the build, and the
// exchange ends before this node's record is sent.
asio::awaitable<InitialExchangePayload> build_exchange_payload(storage::StoragePool& storage,
                                                               const ExchangeSelf& self,
                                                               std::optional<SocketAddr> observed, bool duplicate) {
    InitialExchangePayload p;
    {
        // This block ends the loan of the connection before the remaining fields are filled in.
        auto getting = storage.get();
        auto db = co_await std::move(getting);
        p.n1_node_ids = db->build_n1_share();
        p.n2_node_ids = db->build_n2_share();
        // Without a stored profile of our own the field stays absent.
        if (auto own = db->get_profile(self.node_id)) p.profile = types::sanitized_for_network_broadcast(*own);
        p.deletes = db->list_delete_records();
        p.post_ids = db->list_post_ids();
        p.peer_addresses = db->build_peer_addresses_for(self.node_id);
    }
    p.anchor_addr = self.anchor_addr;
    if (observed) p.your_observed_addr = storage::socket_addr_text(*observed);
    p.set_own_nat(self.nat_type);
    p.http_capable = self.http_capable;
    p.http_addr = self.http_addr;
    if (self.device_role) p.device_role = std::string(types::to_text(*self.device_role));
    p.cache_pressure = self.cache_pressure;
    // Set only when true; the receiving side reads a missing flag as false.
    if (duplicate) p.duplicate_active = true;
    co_return p;
}

asio::awaitable<void> process_exchange_payload(storage::StoragePool& storage, const NodeId& our_node_id,
                                               const NodeId& peer, const InitialExchangePayload& record) {
    // The deletes are checked before any connection is borrowed and stored in
    // batches of their own, so that no one transaction of a peer's choosing
    // keeps the other writers out for long.
    // Deletes remove posts: they commit on a connection that waits for the disk.
    auto verifying = verified_deletes(record.deletes);
    // Held in this frame because the transactions below index into it across the yields.
    const auto deletes = co_await std::move(verifying);
    if (!deletes.empty()) {
        auto getting = storage.get();
        auto db = co_await std::move(getting);
        // With 1,200 valid deletes the ranges are 0 to 500, 500 to 1,000 and 1,000 to 1,200, with
        // a yield after the first two.
        for (std::size_t from = 0; from < deletes.size(); from += kExchangeDeleteBatch) {
            const std::size_t to = std::min(deletes.size(), from + kExchangeDeleteBatch);
            // The outer guard covers the transaction as a whole: if one batch fails to commit, the
            // loop still goes on to the next.
            quietly([&] {
                db->transaction([&] {
                    for (std::size_t i = from; i < to; ++i) {
                        // Storing and applying are guarded separately, so a record that cannot be
                        // stored is still applied, and one bad record does not end its batch.
                        quietly([&] { db->store_delete(deletes[i]); });
                        quietly([&] { db->apply_delete(deletes[i]); });
                    }
                });
            });
            // The transaction is closed at this point, but the pooled connection stays borrowed
            // across the yield.
            if (to < deletes.size()) {
                auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_await std::move(yielding);
            }
        }
    }
    // The rest of the record is what the peer knows of the network, which it
    // and others tell again: one commit for the whole of it, on the
    // connection that does not wait for the disk (this runs for every link
    // that comes up).
    const std::string peer_hex = types::id_to_hex(peer);
    // The connection used for the deletes went out of scope above, so this call never waits for a
    // second one while holding the first.
    auto getting = storage.network_state();
    auto db = co_await std::move(getting);
    // Nothing inside suspends, so no other task on this thread runs in the middle of the
    // transaction. The two ring writes and the listing of our posts are not guarded: a throw from
    // one of them fails the call, while delete batches already committed stay.
    db->transaction([&] {
        const auto n1 = ring_without(record.n1_node_ids, our_node_id);
        // An empty list is passed on as well, not skipped.
        db->set_peer_n1(peer, n1);
        log()->debug("Stored peer N1 as our N2 (filtered self) peer={} raw={} stored={}", peer_hex,
                     record.n1_node_ids.size(), n1.size());
        const auto n2 = ring_without(record.n2_node_ids, our_node_id);
        db->set_peer_n2(peer, n2);
        log()->debug("Stored peer N2 as our N3 (filtered self) peer={} raw={} stored={}", peer_hex,
                     record.n2_node_ids.size(), n2.size());

        // Only the peer's own profile, on its word about itself; a broadcast
        // form (empty name and bio) keeps the name and bio already stored.
        if (record.profile && record.profile->node_id == peer) quietly([&] { db->store_profile(*record.profile); });

        store_peer_addresses(*db, peer, record.peer_addresses);

        // Read after the deletes were applied, so posts those removed are no longer counted as
        // ours.
        const auto ours = db->list_post_ids();
        if (!ours.empty() && !record.post_ids.empty()) {
            const storage::NodeIdSet held(ours.begin(), ours.end());
            // One commit for the lot: a commit per id costs milliseconds each, and
            // a peer holding what we hold lists every one of them.
            quietly([&] {
                db->transaction([&] {
                    for (const auto& id : record.post_ids) {
                        // Only posts we hold ourselves are recorded as replicated at the peer: if
                        // we hold A and B and the peer lists B and C, just B is recorded.
                        if (held.count(id) != 0) quietly([&] { db->record_replica(id, peer); });
                    }
                });
            });
        }

        if (record.anchor_addr) {
            // A text that does not parse leaves both tables as they were. The two writes are
            // guarded one by one, so either can succeed without the other.
            if (auto addr = storage::parse_socket_addr(*record.anchor_addr)) {
                quietly([&] { db->upsert_known_anchor(peer, {*addr}); });
                quietly([&] { db->upsert_peer(peer, {*addr}, std::nullopt); });
                log()->info("Stored anchor's advertised address peer={} addr={}", peer_hex,
                            storage::socket_addr_text(*addr));
            }
        }
        // This address is only logged, never stored, and in its canonical form instead of the text
        // the peer sent.
        if (auto observed = address_text(record.your_observed_addr)) {
            log()->info("Peer reports our address as observed_addr={} reporter={}", *observed, peer_hex);
        }
        // A peer that sends no type leaves the stored one alone; the same holds for the optional
        // fields that follow.
        if (record.nat_type) {
            const auto nat = protocol::nat_type_from_text(*record.nat_type);
            quietly([&] { db->set_peer_nat_type(peer, nat); });
            log()->debug("Stored peer NAT type peer={} nat_type={}", peer_hex, types::to_text(nat));
        }
        // One half is enough: a peer sending only its mapping still has a whole profile handed to
        // storage, the missing half converted from an empty text.
        if (record.nat_mapping || record.nat_filtering) {
            const types::NatProfile nat{protocol::nat_mapping_from_text(record.nat_mapping.value_or("")),
                                        protocol::nat_filtering_from_text(record.nat_filtering.value_or(""))};
            quietly([&] { db->set_peer_nat_profile(peer, nat); });
            log()->debug("Stored peer NAT profile peer={} mapping={} filtering={}", peer_hex, types::to_text(nat.mapping),
                         types::to_text(nat.filtering));
        }
        if (record.http_capable) {
            // An address that is too long or does not parse becomes none, and the capability is
            // stored without it.
            const auto http_addr = address_text(record.http_addr);
            quietly([&] { db->set_peer_http_info(peer, true, http_addr); });
            log()->debug("Stored peer HTTP capability peer={} http_addr={}", peer_hex, http_addr.value_or(""));
        }
        // Presence is what counts, so a pressure of 0 is stored too. An unknown role is passed on
        // as none next to the pressure.
        if (record.device_role || record.cache_pressure) {
            const auto role = known_role(record.device_role);
            quietly([&] { db->set_peer_device_role(peer, role, record.cache_pressure); });
            log()->debug("Stored peer CDN role peer={} role={} pressure={}", peer_hex, role.value_or(""),
                         record.cache_pressure ? std::to_string(*record.cache_pressure) : std::string());
        }
    });
}

asio::awaitable<InitialExchangeOutcome> initial_exchange_connect(runtime::Clock& clock, transport::Connection conn,
                                                                 storage::StoragePool& storage, const NodeId& peer,
                                                                 ExchangeSelf self) {
    // The record is built before the stream exists: a failing query opens none.
    auto building = build_exchange_payload(storage, self);
    // Time spent building is not part of the ten seconds, which begin when within_limit is
    // awaited.
    InitialExchangePayload request = co_await std::move(building);
    auto exchanging = within_limit(clock, peer,
                                   open_then_exchange(std::move(conn), storage, peer, self.node_id, std::move(request)));
    co_return co_await std::move(exchanging);
}

asio::awaitable<InitialExchangeOutcome> initial_exchange_connect_on(runtime::Clock& clock, protocol::BiStream stream,
                                                                    storage::StoragePool& storage, const NodeId& peer,
                                                                    ExchangeSelf self) {
    // The stream was opened by the caller, so neither its opening nor this build counts against
    // the limit.
    auto building = build_exchange_payload(storage, self);
    InitialExchangePayload request = co_await std::move(building);
    auto exchanging = within_limit(clock, peer,
                                   write_then_answer(std::move(stream), storage, peer, self.node_id, std::move(request)));
    co_return co_await std::move(exchanging);
}

asio::awaitable<void> initial_exchange_accept(runtime::Clock& clock, protocol::BiStream stream,
                                              storage::StoragePool& storage, const NodeId& requester,
                                              std::optional<SocketAddr> remote_addr, ExchangeSelf self,
                                              bool duplicate) {
    // The stream stays in this frame while accept_steps works on a reference to it, so the call
    // has to be awaited here. Unlike on the connecting side, building our record falls within the
    // limit.
    auto limited = runtime::with_timeout(
        clock, kExchangeLimit, accept_steps(stream, storage, requester, remote_addr, std::move(self), duplicate),
        kExchangeTimedOut);
    co_await std::move(limited);
}

}  // namespace nimbrel::connection

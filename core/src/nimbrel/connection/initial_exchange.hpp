// The initial exchange that opens every mesh link: each side tells the other
// its neighbour rings, its broadcast profile, the deletions and posts it
// holds, some peers' addresses, how it can be reached and how available it
// is; then each stores what the other sent. Registers nothing: whether the
// connection becomes a mesh link is the caller's decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::connection {

// Largest exchange body read, either way; a length equal to it is read.
inline constexpr std::uint64_t kExchangeMax = 64ull * 1024 * 1024;
// From the opening of the stream (or, on a stream given, the first byte of
// the request) to the end of processing the answer, on the connecting side;
// from the first byte read to the end of processing, on the accepting side (a
// mute requester, or one that grants no stream, must not hold a slot and a
// task for good).
inline constexpr std::chrono::seconds kExchangeLimit{10};
inline constexpr const char* kExchangeTimedOut = "initial exchange timed out";

// Bounds on what one peer's record may add to the database: ids per
// neighbour list (the last ones sent are kept), peers whose addresses are
// learned and addresses per peer (the first ones sent are kept, the order in
// which a sender lists its most recent peers).
inline constexpr std::size_t kExchangeMaxListedIds = 10'000;
inline constexpr std::size_t kExchangeMaxPeerAddresses = 10;
inline constexpr std::size_t kExchangeMaxAddressesPerPeer = 16;
// Delete records taken from one record (the first ones sent), and how many
// are stored per transaction.
inline constexpr std::size_t kExchangeMaxDeletes = 10'000;
inline constexpr std::size_t kExchangeDeleteBatch = 500;
// Longest address text (observed, HTTP) looked at; a longer one is no address.
inline constexpr std::size_t kExchangeMaxAddressText = 64;

// What this node says about itself, besides what it reads from storage.
struct ExchangeSelf {
    types::NodeId node_id{};
    std::optional<std::string> anchor_addr;
    std::optional<std::string> http_addr;
    types::NatType nat_type = types::NatType::Unknown;
    bool http_capable = false;
    std::optional<types::DeviceRole> device_role;
    std::optional<std::uint8_t> cache_pressure;
};

struct ExchangeAccepted {
    bool duplicate_active = false;  // the peer reports this identity active elsewhere
    bool operator==(const ExchangeAccepted&) const = default;
};
struct ExchangeRefused {
    std::optional<types::PeerWithAddress> redirect;
    bool operator==(const ExchangeRefused&) const = default;
};
using InitialExchangeOutcome = std::variant<ExchangeAccepted, ExchangeRefused>;

// This node's record: rings, sanitized profile, every delete record and post
// id, up to 10 recent peers' addresses (on one pooled connection, released
// before returning), then the texts. `observed` is where the peer was seen
// (accepting side only); `duplicate` adds duplicate_active true.
boost::asio::awaitable<protocol::InitialExchangePayload> build_exchange_payload(
    storage::StoragePool& storage, const ExchangeSelf& self, std::optional<types::SocketAddr> observed = std::nullopt,
    bool duplicate = false);

// Stores the peer's record, keyed by the authenticated `peer`, on one pooled
// connection held for the call. The signed deletes (at most
// kExchangeMaxDeletes, checked before the connection is taken) are stored in
// transactions of kExchangeDeleteBatch, the rest in one. Addresses the peer
// lists for others go through store_reported_addresses; the observed and HTTP
// addresses count only when they parse, the device role only when known.
// Fails only when storing either ring or listing our post ids fails; every
// other storage failure is skipped.
boost::asio::awaitable<void> process_exchange_payload(storage::StoragePool& storage, const types::NodeId& our_node_id,
                                                      const types::NodeId& peer,
                                                      const protocol::InitialExchangePayload& record);

// Connecting side on a new bidirectional stream of `conn` (left open).
boost::asio::awaitable<InitialExchangeOutcome> initial_exchange_connect(runtime::Clock& clock,
                                                                        transport::Connection conn,
                                                                        storage::StoragePool& storage,
                                                                        const types::NodeId& peer, ExchangeSelf self);
// The same on a stream already opened.
boost::asio::awaitable<InitialExchangeOutcome> initial_exchange_connect_on(runtime::Clock& clock,
                                                                           protocol::BiStream stream,
                                                                           storage::StoragePool& storage,
                                                                           const types::NodeId& peer,
                                                                           ExchangeSelf self);

// Accepting side, on a request stream whose type byte the caller has read.
// Always answers with this node's record; never refuses.
boost::asio::awaitable<void> initial_exchange_accept(runtime::Clock& clock, protocol::BiStream stream,
                                                     storage::StoragePool& storage, const types::NodeId& requester,
                                                     std::optional<types::SocketAddr> remote_addr, ExchangeSelf self,
                                                     bool duplicate);

}  // namespace nimbrel::connection

// Pull sync from one peer: ask for the posts of everyone this node follows
// (the recorded personas of followed nodes among them) and of its own
// posting identities and network id, store what verifies and is not
// deleted by its author, apply the visibility changes the authors
// themselves serve, and tell the peer which of its posts this node now
// keeps. One implementation for the actor's pull and the network's: the
// caller brings the connection. Never holds the manager's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/conn_command.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::connection {

// The request and its reply, in all.
inline constexpr std::chrono::milliseconds kPullLimit{30'000};
// Opening, writing and finishing one downstream-registration stream.
inline constexpr std::chrono::milliseconds kRegistrationStepLimit{10'000};
inline constexpr std::size_t kMaxDownstreamRegistrations = 50;

// What a one-peer exchange run for the actor needs: the peer's mesh
// connection, the database and the node's clock.
struct PeerExchange {
    transport::Connection conn;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<runtime::Clock> clock;
    NodeId self{};  // this node's network id
};

// Taken under the manager's lock; sessions are not consulted. Fails with
// "not connected to " and the peer's id in hexadecimal without a mesh entry.
boost::asio::awaitable<PeerExchange> mesh_exchange(const ManagerHandle& manager, const NodeId& peer);

// One pull on `conn`, whose authenticated peer is the serving node; `peer`
// names it in the file-holder rows. Fails with "pull timed out (30s)" when
// the request and its reply take longer. The downstream registrations run in
// a detached task after the pull has returned. `self` is this node's network
// id. When the serving node is one this node follows, the newest public post
// it served of an author the request did not name records that author as the
// node's persona ("Persona of followed node recorded", or "... changed").
boost::asio::awaitable<PullSyncStats> pull_from_peer_unlocked(transport::Connection conn,
                                                              std::shared_ptr<storage::StoragePool> storage,
                                                              NodeId peer, std::shared_ptr<runtime::Clock> clock,
                                                              NodeId self);

// One pull on a piped session to `peer` through a relay (the stream
// open_piped_session gave): the request goes out on `stream` with its
// sending half left open until the reply is in, since the relay ends the
// pipe at the first end of stream. The reply is stored as above, except
// that the node at the far end is not one the transport authenticated: no
// visibility change is taken from it and no downstream registration is
// sent (the pipe carries one request), and no persona is recorded. Fails
// with "pull timed out (30s)".
boost::asio::awaitable<PullSyncStats> pull_over_pipe(protocol::BiStream stream,
                                                     std::shared_ptr<storage::StoragePool> storage, NodeId peer,
                                                     std::shared_ptr<runtime::Clock> clock, NodeId self);

// The actor's pull: the peer's mesh connection, then the pull above.
boost::asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle& manager, const NodeId& peer);

}  // namespace nimbrel::connection

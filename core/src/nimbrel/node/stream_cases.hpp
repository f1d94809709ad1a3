// What the node answers on the streams its peers open: the content, push
// and peer cases gathered into the one table the network front's stream
// dispatch reads, with the work those cases leave running after a stream is
// answered, which ends when the node closes.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::node {

struct NodeHandlers {
    std::shared_ptr<handlers::NodeStreamHandler> dispatch;
    // Worm searches, fetches of replicated or announced content, relays.
    std::shared_ptr<runtime::TaskSet> tasks;
    std::shared_ptr<handlers::PeerServices> peer;

    // Ends the cases' own work and waits for it.
    boost::asio::awaitable<void> stop();
};

// `identity_seed` is the secret of the node's own id (it wraps the group
// keys of the circles the node administers).
NodeHandlers make_node_handlers(const boost::asio::any_io_executor& executor, std::shared_ptr<runtime::Clock> clock,
                                const crypto::Seed& identity_seed);

}  // namespace nimbrel::node

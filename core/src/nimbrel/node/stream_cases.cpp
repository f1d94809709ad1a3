/*
 * Builds the table of stream cases a node answers with and the dispatcher that reads it. Content
 * and push cases share one task set for work that outlives a stream, while peer cases use the
 * services in their own record. Stopping ends both sets of work.
 */
#include "nimbrel/node/stream_cases.hpp"

#include "nimbrel/connection/address_resolution.hpp"
#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/handlers/content_cases.hpp"
#include "nimbrel/handlers/push_cases.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

NodeHandlers make_node_handlers(const asio::any_io_executor& executor, std::shared_ptr<runtime::Clock> clock,
                                const crypto::Seed& identity_seed) {
    NodeHandlers out;
    out.tasks = std::make_shared<runtime::TaskSet>(executor, "node-cases");
    out.peer = std::make_shared<handlers::PeerServices>(executor);
    auto table = std::make_shared<handlers::CaseTable>();

    handlers::ContentServices content;
    content.identity_seed = identity_seed;
    // Copied, not moved, because the dispatcher below needs the clock too.
    content.clock = clock;
    content.background = out.tasks;
    content.resolve = [](const connection::ManagerHandle& manager, const connection::NodeId& target) {
        return connection::resolve_address_unlocked(manager, target);
    };
    handlers::register_content_cases(*table, std::move(content));

    handlers::PushServices push;
    push.tasks = out.tasks;
    handlers::register_push_cases(*table, std::move(push));

    handlers::register_peer_cases(*table, out.peer);

    // The table is handed over here, so every case must be registered before this line.
    out.dispatch = std::make_shared<handlers::NodeStreamHandler>(std::move(table), clock);
    // A piped session's one request is served by the same dispatch.
    out.peer->piped_dispatch = out.dispatch;
    return out;
}

asio::awaitable<void> NodeHandlers::stop() {
    // Both sets are told to stop before either is joined, so neither keeps running at full length
    // while the other is waited for. The null checks let a default-constructed record be stopped.
    if (tasks) tasks->stop();
    if (peer && peer->tasks) peer->tasks->stop();
    if (tasks) {
        auto joining = tasks->join();
        co_await std::move(joining);
    }
    if (peer && peer->tasks) {
        auto joining = peer->tasks->join();
        co_await std::move(joining);
    }
}

}  // namespace nimbrel::node

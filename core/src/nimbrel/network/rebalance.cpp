#include "nimbrel/network/rebalance.hpp"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

}  // namespace

asio::awaitable<void> rebalance(Network& net) {
    connection::ConnHandle handle = net.conn_handle;
    auto rebalancing = handle.rebalance_slots();
    std::vector<NodeId> new_links = co_await std::move(rebalancing);
    const Outbound out = outbound_of(net);
    auto finishing = finish_new_links(out, std::move(new_links));
    co_await std::move(finishing);
}

asio::awaitable<void> finish_new_links(const Outbound& out, std::vector<NodeId> new_links) {
    connection::ConnHandle handle = *out.conn;
    // The same inputs as an ordinary outbound mesh link, our HTTP address
    // as the view read it at the start of the pass.
    auto gathering = outbound_exchange_self(out);
    const connection::ExchangeSelf self = co_await std::move(gathering);

    for (const auto& peer : new_links) {
        auto finding = handle.get_connection(peer);
        auto conn = co_await std::move(finding);
        if (!conn || !*conn) continue;
        transport::Connection link = *conn;
        connection::InitialExchangeOutcome outcome;
        try {
            auto exchanging = connection::initial_exchange_connect(*out.clock, link, *out.storage, peer, self);
            outcome = co_await std::move(exchanging);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Auto-connect initial exchange failed peer={} error={}", types::id_to_hex(peer), e.what());
            continue;
        }
        const auto* refused = std::get_if<connection::ExchangeRefused>(&outcome);
        if (!refused) continue;
        log()->debug("Auto-connect refused, disconnecting peer={}", types::id_to_hex(peer));
        // The registration may have started the link's stream loop, which
        // ends only with the connection: the entry is withdrawn first (so
        // the loop's clean-up finds nothing to reconnect), then the link is
        // closed.
        auto withdrawing = withdraw_registration(out, peer, link);
        co_await std::move(withdrawing);
        link.close(0, "mesh refused");
        auto remembering = remember_redirect(out, refused->redirect);
        co_await std::move(remembering);
    }

    auto mapping = handle.get_connection_map();
    auto links = co_await std::move(mapping);
    for (const auto& peer : new_links) {
        for (auto& link : links) {
            if (link.node_id != peer) continue;
            if (out.mesh) out.mesh->serve(link.conn, peer, link.last_activity);
            break;
        }
    }
}

}  // namespace nimbrel::network

#include "nimbrel/web/redirect.hpp"

#include <exception>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/web/location.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("web"); }

asio::awaitable<bool> linked(WebCalls& calls, types::NodeId peer) {
    auto connected = calls.is_connected(peer);
    const bool is_connected = co_await std::move(connected);
    if (is_connected) co_return true;
    auto session = calls.has_session(peer);
    co_return co_await std::move(session);
}

}  // namespace

RedirectCandidates sort_candidates(storage::Storage& db, const std::vector<types::NodeId>& candidates) {
    RedirectCandidates out;
    for (const auto& id : candidates) {
        auto [capable, addr] = db.get_peer_http_info(id);
        if (capable && addr) {
            out.direct.emplace_back(id, std::move(*addr));
            continue;
        }
        if (db.get_peer_nat_profile(id).mapping == types::NatMapping::Eim) out.punch.push_back(id);
    }
    return out;
}

asio::awaitable<std::optional<std::string>> try_redirect(const types::PostId& post_id,
                                                         std::vector<types::NodeId> candidates,
                                                         std::optional<std::string> browser,
                                                         const WebContext& context) {
    RedirectCandidates sorted;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        sorted = sort_candidates(*db, candidates);
    }
    WebCalls& calls = *context.calls;
    for (const auto& direct : sorted.direct) {
        auto url = redirect_url(direct.second, post_id);
        if (!url) continue;
        auto asking = linked(calls, direct.first);
        const bool is_linked = co_await std::move(asking);
        if (is_linked) co_return url;
    }
    if (!browser) co_return std::nullopt;
    for (const auto& holder : sorted.punch) {
        auto asking = linked(calls, holder);
        const bool is_linked = co_await std::move(asking);
        if (!is_linked) continue;
        const std::string holder_hex = types::id_to_hex(holder);
        std::optional<std::string> address;
        try {
            auto punching = calls.tcp_punch(holder, post_id, *browser);
            address = co_await std::move(punching);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Web: TCP punch error for {}: {}", holder_hex, e.what());
            continue;
        }
        if (!address) {
            log()->debug("Web: TCP punch failed for {}", holder_hex);
            continue;
        }
        auto url = redirect_url(*address, post_id);
        if (!url) continue;
        log()->info("Web: TCP punch succeeded for {}, redirecting to {}", holder_hex, *address);
        co_return url;
    }
    co_return std::nullopt;
}

}  // namespace nimbrel::web

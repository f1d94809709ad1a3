// The single exchange and the fan-out over connected peers.
#include "nimbrel/connection/worm_exchange.hpp"

#include "nimbrel/connection/first_result.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/protocol/reply_check.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

// Opens a request stream for one query, checks the type of the reply before decoding its body, and
// turns a positive reply into a result. The fan-out builds one such exchange per peer and takes
// the answers as they complete, gathering referrals until a hit ends it.
asio::awaitable<protocol::WormResponsePayload> send_worm_query_raw(transport::Connection conn,
                                                                   protocol::WormQueryPayload query) {
    auto requesting = open_request(std::move(conn), protocol::MessageType::WormQuery, std::move(query));
    auto stream = co_await std::move(requesting);
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kWorm);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::WormResponsePayload>(*stream.recv, kReplyBodyMax);
    co_return co_await std::move(reading);
}

types::WormResult worm_result_from(const protocol::WormResponsePayload& answer, const types::NodeId& fallback) {
    types::WormResult result;
    // An answer that names just a post or blob holder carries no found_id, so the caller's id
    // stands in.
    result.node_id = answer.found_id.value_or(fallback);
    result.addresses = answer.addresses;
    result.reporter = answer.reporter.value_or(types::NodeId{});
    result.freshness_ms = 0;
    result.post_holder = answer.post_holder;
    result.blob_holder = answer.blob_holder;
    return result;
}

asio::awaitable<FanOutOutcome> fan_out_worm_query_all(std::vector<std::pair<types::NodeId, transport::Connection>> peers,
                                                      protocol::WormQueryPayload query) {
    std::vector<asio::awaitable<protocol::WormResponsePayload>> jobs;
    jobs.reserve(peers.size());
    // Each exchange gets its own copy of the connection and the query; the query itself must stay
    // intact because the callback below reads its target.
    for (auto& [id, conn] : peers) jobs.push_back(send_worm_query_raw(conn, query));
    FanOutOutcome outcome;
    auto taking = take_in_completion_order(std::move(jobs), [&](protocol::WormResponsePayload& answer) {
        // The referral is taken before the hit test, so a peer that found nothing still
        // contributes the wide peer the cascade may dial next.
        if (answer.wide_referral) outcome.referrals.push_back(*answer.wide_referral);
        if (!answer.is_hit() || outcome.result) return false;
        outcome.result = worm_result_from(answer, query.target);
        return true;
    });
    co_await std::move(taking);
    co_return outcome;
}

}  // namespace nimbrel::connection

// request_referrals: asks every anchor this node knows for the peers
// registered with it and connects each referred peer at once. Always
// answers a status text; the failures of single anchors and referrals are
// passed over.
#include <string>
#include <utility>

#include "commands/binder.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/referral_walk.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> request_referrals(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto walking = node::request_referrals(node);
    const auto tally = co_await std::move(walking);
    co_return node::referral_status(tally);
}

const Linked bound_request_referrals("request_referrals", &request_referrals);

}  // namespace

}  // namespace nimbrel::desktop::commands

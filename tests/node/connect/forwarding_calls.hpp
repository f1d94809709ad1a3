// Connect calls that pass every call to the node's own except where the
// user changes one: a punch that never gets through, something done just
// before the relay's pipe is opened. Shared by the in-process connect tests
// and the cascade benchmark; needs no test framework.
#pragma once

#include <functional>
#include <memory>

#include "nimbrel/node/connect_by_id_calls.hpp"

namespace nimbrel::node::test {

namespace asio = boost::asio;

// The node's calls, each passed through; `punch` and `before_pipe` change
// the two a relay test needs to change.
class ForwardingCalls : public ConnectCalls {
public:
    explicit ForwardingCalls(std::shared_ptr<Node> node) : inner_(node_connect_calls(std::move(node))) {}

    // Whether hole punches reach the network (false: none gets through).
    bool punch_gets_through = true;
    std::function<asio::awaitable<void>()> before_pipe;

    runtime::Clock& clock() override { return inner_->clock(); }
    asio::awaitable<bool> is_connected(NodeId p) override { return inner_->is_connected(p); }
    asio::awaitable<bool> has_session(NodeId p) override { return inner_->has_session(p); }
    asio::awaitable<bool> is_likely_unreachable(NodeId p) override { return inner_->is_likely_unreachable(p); }
    asio::awaitable<std::optional<std::string>> resolve_address(NodeId t) override { return inner_->resolve_address(t); }
    asio::awaitable<std::vector<connection::RelayCandidate>> find_relays_for(NodeId t) override {
        return inner_->find_relays_for(t);
    }
    asio::awaitable<types::NatProfile> our_nat_profile() override { return inner_->our_nat_profile(); }
    asio::awaitable<void> add_session(NodeId p, transport::Connection c, types::SessionReachMethod m) override {
        return inner_->add_session(p, std::move(c), m);
    }
    void mark_unreachable(NodeId p) override { inner_->mark_unreachable(p); }
    void mark_reachable(NodeId p) override { inner_->mark_reachable(p); }
    asio::awaitable<std::optional<types::SocialRouteEntry>> get_social_route(NodeId t) override {
        return inner_->get_social_route(t);
    }
    asio::awaitable<bool> is_relay_cooldown(NodeId t, std::uint64_t w) override { return inner_->is_relay_cooldown(t, w); }
    asio::awaitable<types::NatProfile> get_peer_nat_profile(NodeId t) override { return inner_->get_peer_nat_profile(t); }
    asio::awaitable<void> record_relay_miss(NodeId t) override { return inner_->record_relay_miss(t); }
    asio::awaitable<transport::EndpointAddr> parse_connect_string(std::string s) override {
        return inner_->parse_connect_string(std::move(s));
    }
    asio::awaitable<void> connect_to_peer(NodeId p, transport::EndpointAddr a) override {
        return inner_->connect_to_peer(p, std::move(a));
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(NodeId t) override {
        return inner_->addr_from_storage(t);
    }
    asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId t) override { return inner_->worm_lookup(t); }
    asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce(NodeId r, NodeId t,
                                                                               std::uint8_t ttl) override {
        return inner_->send_relay_introduce(r, t, ttl);
    }
    asio::awaitable<std::optional<transport::Connection>> hole_punch(NodeId t, std::vector<std::string> a,
                                                                     types::NatProfile own,
                                                                     types::NatProfile theirs) override {
        if (!punch_gets_through) co_return std::nullopt;
        auto punching = inner_->hole_punch(t, std::move(a), own, theirs);
        co_return co_await std::move(punching);
    }
    asio::awaitable<protocol::BiStream> open_session_relay(NodeId r, NodeId t, protocol::RequestId id) override {
        if (before_pipe) {
            auto before = before_pipe();
            co_await std::move(before);
        }
        auto opening = inner_->open_session_relay(r, t, id);
        co_return co_await std::move(opening);
    }

private:
    std::shared_ptr<ConnectCalls> inner_;
};

}  // namespace nimbrel::node::test

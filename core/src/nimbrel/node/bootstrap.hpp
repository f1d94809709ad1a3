// Bootstrap: a freshly opened node's first contact with the network, run
// once per application start before the background services. While the
// database knows no peer it tries the bootstrap peers (bootstrap.json, then
// the default anchor) until one connects, pulls from it, records it as a
// known anchor and asks it for referrals. On every run it records the
// bootstrap anchors (anchors.json, then the default anchor), rebuilds the
// social routes, and with at most four mesh links reaches one anchor
// (discovered anchors first), probes the NAT filtering through it and asks
// it for referrals. Referrals are connected by background tasks of the node.
// Every wait is bounded; nothing but the first database query fails it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/service_settings.hpp"

namespace nimbrel::node {

class Node;

inline constexpr std::chrono::seconds kBootstrapReferralLimit{10};
inline constexpr std::chrono::seconds kBootstrapAnchorConnectLimit{10};
inline constexpr std::chrono::seconds kBootstrapNatProbeLimit{15};

// Runs bootstrap for `node`. `data_folder` is the installation's data
// folder (the one holding `identities`), where bootstrap.json and
// anchors.json are read; they are never written. The default anchor is
// `settings.default_anchor`. Fails only with the error of the first
// database query (whether any peer is known); then bootstrap_anchors keeps
// its content. Otherwise it replaces bootstrap_anchors and returns, even
// when nothing could be reached.
boost::asio::awaitable<void> run_bootstrap(std::shared_ptr<Node> node, std::filesystem::path data_folder,
                                           ServiceSettings settings = {});

}  // namespace nimbrel::node

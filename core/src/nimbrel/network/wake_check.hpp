// The health check after the computer wakes: every mesh link of the node is
// probed with a keep-alive stream, one after another, each within 3 s; the
// dead ones are disconnected, the outcome goes into the activity log, and
// the recovery loop (nothing survived) or the growth loop is woken. Session
// connections are not probed.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::network {

class Network;

inline constexpr std::chrono::seconds kWakeProbeLimit{3};

// One keep-alive probe: a one-way stream opened on `conn`, the single byte
// 0xE0 written and the stream finished, the peer's acknowledgement included
// (or its request to stop sending, the answer of a peer that let the stream
// go after its byte), within kWakeProbeLimit on `clock`. False on any other
// error or when time ran out.
boost::asio::awaitable<bool> probe_link(runtime::Clock& clock, transport::Connection conn);

// The node ids of the dead links among `links`, in their order: a link the
// transport closed already is dead without a probe; every other one is
// probed, one after another.
boost::asio::awaitable<std::vector<types::NodeId>> find_dead_links(runtime::Clock& clock,
                                                                    std::vector<connection::MeshLink> links);

// The whole check on `net`; returns how many links it disconnected. With no
// mesh link it writes nothing and wakes nothing.
boost::asio::awaitable<std::uint64_t> wake_health_check(Network& net);

}  // namespace nimbrel::network

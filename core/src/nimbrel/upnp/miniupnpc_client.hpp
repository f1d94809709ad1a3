// The IgdClient over miniupnpc. A gateway that reports itself not connected
// (UPNP_GetValidIGD = 2: also what the client says of a reserved external
// address) is accepted only when the configuration asks for it, as the test
// lab's gateway needs; by default only a connected gateway (1) counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/upnp/igd.hpp"

namespace nimbrel::upnp {

struct MiniupnpcConfig {
    // The gateway's root description URL. When set, no SSDP search is sent:
    // tests name the lab's gateway here.
    std::optional<std::string> gateway_url;
    // Accept a gateway that reports itself not connected. Tests only.
    bool accept_unconnected_gateway = false;
    // How long one SSDP search waits for answers.
    std::chrono::milliseconds search_wait{2000};
};

// The client library copies at most 15 characters of the gateway's external
// address (an IPv4 text at its longest): an IPv6 text that long may be the
// first 15 characters of another address, and is refused, never stored.
inline constexpr std::size_t kExternalIpCopied = 15;
bool may_be_cut_short(std::string_view external_ip);

class MiniupnpcClient final : public IgdClient {
public:
    explicit MiniupnpcClient(MiniupnpcConfig config) : config_(std::move(config)) {}
    std::unique_ptr<IgdSession> search() override;

private:
    MiniupnpcConfig config_;
};

}  // namespace nimbrel::upnp

// The IgdClient over miniupnpc. A gateway that reports itself not connected
// (UPNP_GetValidIGD = 2: also what the client says of a reserved external
// address) is accepted only when the configuration asks for it, as the test
// lab's gateway needs; by default only a connected gateway (1) counts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

class MiniupnpcClient final : public IgdClient {
public:
    explicit MiniupnpcClient(MiniupnpcConfig config) : config_(std::move(config)) {}
    std::unique_ptr<IgdSession> search() override;

private:
    MiniupnpcConfig config_;
};

}  // namespace nimbrel::upnp

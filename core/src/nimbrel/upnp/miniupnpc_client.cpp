/*
 * Carries out the gateway actions through miniupnpc's blocking C calls. search() gets a device
 * list, from the network or built from a configured URL, lets the library pick a gateway and
 * passes the URLs, service data and LAN address it filled in to a Session, which sends its
 * requests with them. Library failure codes become thrown Errors with readable text. The URL
 * strings are released by hand: by the Session's destructor, or by search() when it rejects the
 * device.
 */
#include "nimbrel/upnp/miniupnpc_client.hpp"

#include <cstdlib>
#include <cstring>
#include <random>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::upnp {

namespace {

const char* proto_text(Protocol p) { return p == Protocol::Udp ? "UDP" : "TCP"; }

std::string error_text(int rc) {
    const char* text = strupnperror(rc);
    if (text) return std::string(text) + " (" + std::to_string(rc) + ")";
    return "UPnP error " + std::to_string(rc);
}

// A one-entry device list naming `url`, laid out as the client's own lists
// are (strings in the trailing buffer) and freed with free().
UPNPDev* device_at(const std::string& url) {
    static const char st[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // Room for the URL and its terminator, the type string with its own (sizeof counts it), and
    // one byte for the empty usn. A URL of 30 characters puts st at offset 31 of the buffer and
    // usn at 83. calloc zeroes the block, which ends the list after this entry and terminates usn.
    std::size_t size = sizeof(UPNPDev) + url.size() + 1 + sizeof st + 1;
    auto* dev = static_cast<UPNPDev*>(std::calloc(1, size));
    if (!dev) throw Error("out of memory");
    char* p = dev->buffer;
    std::memcpy(p, url.c_str(), url.size() + 1);
    dev->descURL = p;
    p += url.size() + 1;
    std::memcpy(p, st, sizeof st);
    dev->st = p;
    p += sizeof st;
    dev->usn = p;  // empty
    return dev;
}

}  // namespace

bool may_be_cut_short(std::string_view external_ip) {
    return external_ip.size() >= kExternalIpCopied && external_ip.find(':') != std::string_view::npos;
}

namespace {

class Session final : public IgdSession {
public:
    // Copies the URL struct with its pointers, not the strings behind them, so the Session takes
    // over their ownership. The caller must not free them, and a Session must not be copied, or
    // they would be freed twice.
    Session(UPNPUrls urls, IGDdatas data, std::string lan) : urls_(urls), data_(data), lan_(std::move(lan)) {}
    ~Session() override { FreeUPNPUrls(&urls_); }

    std::string external_ip() override {
        char ip[64] = {0};
        int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
        if (rc != UPNPCOMMAND_SUCCESS) throw Error(error_text(rc));
        // The call can succeed and still leave the buffer empty, so that case needs its own check.
        if (ip[0] == '\0') throw Error("the gateway reported no external address");
        if (may_be_cut_short(ip)) throw Error(std::string("the gateway's external address may be cut short: ") + ip);
        return ip;
    }

    void add_port(Protocol protocol, std::uint16_t external_port, std::uint16_t internal_port,
                  std::uint32_t lease_secs, const std::string& description) override {
        auto ext = std::to_string(external_port);
        auto in = std::to_string(internal_port);
        auto lease = std::to_string(lease_secs);
        // The library takes numbers as text. lan_ names this host as the target, and the null
        // remote host admits traffic from any sender.
        int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                     lan_.c_str(), description.c_str(), proto_text(protocol), nullptr,
                                     lease.c_str());
        if (rc != UPNPCOMMAND_SUCCESS) throw Error(error_text(rc));
    }

    std::uint16_t add_any_port(Protocol protocol, std::uint16_t internal_port, std::uint32_t lease_secs,
                               const std::string& description) override {
        auto in = std::to_string(internal_port);
        auto lease = std::to_string(lease_secs);
        char reserved[8] = {0};
        // The internal port is passed twice because it also serves as the external port asked for;
        // the port really granted comes back as text in reserved.
        int rc = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, in.c_str(), in.c_str(),
                                        lan_.c_str(), description.c_str(), proto_text(protocol), nullptr,
                                        lease.c_str(), reserved);
        if (rc == UPNPCOMMAND_SUCCESS) {
            // atoi gives 0 for empty or non-numeric text, so the range check below refuses that
            // along with values such as 70000.
            int port = std::atoi(reserved);
            if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
            throw Error("the gateway granted no valid port");
        }
        // A first-version gateway has no AddAnyPortMapping: try random free ports.
        std::random_device rd;
        // Both ends are included, so every pick fits a uint16_t. Any failure code leads to these
        // tries, not just a missing action, and after eight refusals the text of the last one is
        // thrown.
        std::uniform_int_distribution<int> pick(32768, 65535);
        std::string last = error_text(rc);
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto port = static_cast<std::uint16_t>(pick(rd));
            try {
                add_port(protocol, port, internal_port, lease_secs, description);
                return port;
            } catch (const Error& e) {
                last = e.what();
            }
        }
        throw Error(last);
    }

    void delete_port(Protocol protocol, std::uint16_t external_port) override {
        auto ext = std::to_string(external_port);
        // Protocol, external port and the null remote host must match what the add sent, since
        // together they identify the mapping.
        int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                        proto_text(protocol), nullptr);
        if (rc != UPNPCOMMAND_SUCCESS) throw Error(error_text(rc));
    }

private:
    UPNPUrls urls_;
    IGDdatas data_;
    std::string lan_;
};

}  // namespace

std::unique_ptr<IgdSession> MiniupnpcClient::search() {
    UPNPDev* devices = nullptr;
    bool ours = false;
    if (config_.gateway_url) {
        devices = device_at(*config_.gateway_url);
        ours = true;
    } else {
        int error = 0;
        // The wait is given in milliseconds; the 0 selects IPv4 and the 2 is the multicast
        // time-to-live.
        devices = upnpDiscover(static_cast<int>(config_.search_wait.count()), nullptr, nullptr,
                               UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (!devices) throw Error("no UPnP device answered the search (" + std::to_string(error) + ")");
    }
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    // The list can go before the session is made, because urls and data do not point into it. Each
    // list is released by the counterpart of what allocated it.
    if (ours) std::free(devices);
    else freeUPNPDevlist(devices);
    if (found == 1 || (found == 2 && config_.accept_unconnected_gateway)) {
        return std::make_unique<Session>(urls, data, lan);
    }
    // Every nonzero result has filled in the URL strings, and no Session takes them on this path.
    // They must be freed before the switch, as each of its cases throws.
    if (found != 0) FreeUPNPUrls(&urls);
    switch (found) {
        case 0: throw Error("no Internet Gateway Device found");
        case 2: throw Error("the Internet Gateway Device reports itself not connected");
        default: throw Error("a UPnP device was found, but it is not an Internet Gateway Device");
    }
}

}  // namespace nimbrel::upnp

// get_node_info: who this node is, how others add it, the profile of its
// default posting identity and the duplicate-identity flag. Reads only.
#include "commands/people/node_info.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/key_export.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/address_text.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::people {

namespace asio = boost::asio;

// The first source that has a value wins and the later ones are not looked at. http_addr is
// already text and is appended as it is, while the socket addresses are formatted first.
std::string connect_string_for(const types::NodeId& own, const std::optional<std::string>& http_addr,
                               const std::optional<types::SocketAddr>& recorded,
                               const std::set<types::SocketAddr>& endpoint) {
    std::string id = types::id_to_hex(own);
    if (http_addr) return id + "@" + *http_addr;
    if (recorded) return id + "@" + util::socket_address_text(*recorded);
    // The set's order is the one wanted: IPv4 first, then address, then port.
    if (!endpoint.empty()) return id + "@" + util::socket_address_text(*endpoint.begin());
    return id;
}

namespace {

asio::awaitable<records::NodeInfoDto> get_node_info(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);

    // Stays empty when there is no own peer record, when it lists no address, or when the read
    // fails: the address is optional, so a storage error here only moves the choice on to the next
    // source.
    std::optional<types::SocketAddr> recorded;
    try {
        auto taking = node->storage->get();
        auto db = co_await std::move(taking);
        auto record = db->get_peer_record(node->node_id);
        if (record && !record->addresses.empty()) recorded = record->addresses.front();
    } catch (const std::exception& e) {
        // A cancellation must not be swallowed like a storage error, or the command would carry on
        // after being told to stop.
        if (runtime::is_cancellation(e)) throw;
    }
    const auto http = node->network->http_addr();
    std::set<types::SocketAddr> endpoint;
    // The endpoint is asked only when both better sources are empty. Otherwise the set stays
    // empty, which does not matter, since connect_string_for would not reach it.
    if (!http && !recorded) endpoint = node::endpoint_addr(*node).direct_addresses;

    records::NodeInfoDto info;
    info.node_id = node->node_id;
    info.connect_string = connect_string_for(node->node_id, http, recorded, endpoint);
    {
        // Unlike the address lookup, this read is not guarded: a failure ends the command. The
        // profile is keyed by the default posting identity, not by node_id; without one, the
        // profile fields keep their initial values.
        auto taking = node->storage->get();
        auto db = co_await std::move(taking);
        if (auto profile = db->get_profile(node->default_posting_id)) {
            info.display_name = profile->display_name;
            info.has_profile = true;
            info.anchors = profile->anchors;
        }
    }
    info.duplicate_detected = node->network->duplicate_detected->load();
    co_return info;
}

const Linked bound_get_node_info("get_node_info", &get_node_info);

}  // namespace

}  // namespace nimbrel::desktop::commands::people

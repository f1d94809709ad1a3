// What the identity command tests share: the node the fixture's `nodeState`
// holds now (a switch replaces the fixture's first one), its folder and
// connect string, the fixture's identities by the manager's own listing
// (the shared helpers of support/test_helpers.hpp beside them).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/node_handle.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/listing.hpp"
#include "nimbrel/node/key_export.hpp"
#include "nimbrel/util/address_text.hpp"
#include "node/support/nodes_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/test_helpers.hpp"

namespace nimbrel::desktop::testing::identities {

namespace fs = std::filesystem;
using types::NodeId;

inline NodeId id_of(const Json& text) { return *types::id_from_hex(text.get<std::string>()); }

// The node `nodeState` holds now.
inline std::shared_ptr<node::Node> current(CommandFixture& f) { return f.run(app::get_node(f.node_state())); }

inline std::string connect_string(const node::Node& n) {
    return hex(n.node_id) + "@" + util::socket_address_text(*node::endpoint_addr(n).direct_addresses.begin());
}

inline fs::path folder_of(CommandFixture& f, const NodeId& id) { return nimbrel::identity::identity_dir(f.data_dir(), id); }

inline std::vector<nimbrel::identity::IdentityInfo> listed(CommandFixture& f) {
    return nimbrel::identity::list_identities(f.data_dir());
}

// A running node: its tasks and network open and its services started.
inline bool running(const node::Node& n) {
    return !n.tasks->stopped() && !n.network->is_closed() && n.services_started.load();
}

}  // namespace nimbrel::desktop::testing::identities

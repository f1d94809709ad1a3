// Broadcast copies of public profiles and their archive value form.
#include "nimbrel/types/profile.hpp"

#include "nimbrel/json/value.hpp"

namespace nimbrel::types {

PublicProfile sanitized_for_network_broadcast(const PublicProfile& profile) {
    PublicProfile out;
    out.node_id = profile.node_id;
    out.updated_at = profile.updated_at;
    out.anchors = profile.anchors;
    out.recent_peers = profile.recent_peers;
    out.preferred_peers = profile.preferred_peers;
    out.public_visible = profile.public_visible;
    return out;
}

nlohmann::json to_json_value(const PublicProfile& profile) { return json::to_value(profile); }

}  // namespace nimbrel::types

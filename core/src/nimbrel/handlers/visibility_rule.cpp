#include "nimbrel/handlers/visibility_rule.hpp"

#include <variant>

namespace nimbrel::handlers {

bool should_send_post(const types::Post& post, const types::PostVisibility& visibility,
                      const types::NodeId& requester, const FollowSet& follows, const GroupMembers& groups) {
    if (post.author == requester) return true;
    if (visibility.is_public()) return follows.count(post.author) != 0;
    if (const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&visibility.value)) {
        for (const auto& key : enc->recipients) {
            if (follows.count(key.recipient)) return true;
        }
        return false;
    }
    const auto& grp = std::get<types::PostVisibility::GroupEncrypted>(visibility.value);
    auto members = groups.find(grp.group_id);
    if (members == groups.end()) return false;
    for (const auto& member : members->second) {
        if (follows.count(member)) return true;
    }
    return false;
}

}  // namespace nimbrel::handlers

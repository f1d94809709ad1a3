// Who may receive a stored post in a pull: its author always; a public post
// whoever follows its author; an encrypted post whoever lists one of its
// recipients among the ids it follows; a circle post whoever lists a member
// of a circle whose group key this node holds.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::handlers {

// Ids are keys or hashes, so any eight of their bytes spread well.
struct IdHash {
    std::size_t operator()(const types::Id32& id) const noexcept {
        std::size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

using IdSet = std::unordered_set<types::Id32, IdHash>;
using FollowSet = IdSet;
using GroupMembers = std::map<types::GroupId, std::set<types::NodeId>>;

bool should_send_post(const types::Post& post, const types::PostVisibility& visibility,
                      const types::NodeId& requester, const FollowSet& follows, const GroupMembers& groups);

}  // namespace nimbrel::handlers

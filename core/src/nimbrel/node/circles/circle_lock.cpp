// The table of circle locks, kept for the life of the process (one small
// entry per circle that was ever changed).
#include "nimbrel/node/circles/circle_lock.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nimbrel::node::circles {

std::shared_ptr<runtime::AsyncMutex> circle_lock(const types::NodeId& owner, std::string_view name) {
    static std::mutex guard;
    static std::map<std::pair<types::NodeId, std::string>, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[std::make_pair(owner, std::string(name))];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    return slot;
}

}  // namespace nimbrel::node::circles

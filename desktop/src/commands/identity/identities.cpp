// The identities of the installation as the page's Settings tab manages
// them: list_identities, get_active_identity, create_identity,
// import_identity_key and delete_identity. Each holds `idState` for its whole
// call of the identity manager and never changes the active identity.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/binder.hpp"
#include "commands/identity/node_id_arg.hpp"
#include "nimbrel/identity/manager.hpp"
#include "records/settings.hpp"

namespace nimbrel::desktop::commands::identity {

namespace asio = boost::asio;

namespace {

records::IdentityInfoDto to_dto(const nimbrel::identity::IdentityInfo& info, bool is_active) {
    return {info.node_id, info.display_name, info.created_at, info.last_used_at, is_active};
}

asio::awaitable<std::vector<records::IdentityInfoDto>> list_identities(IdentityState& state) {
    auto locking = state.lock();
    auto locked = co_await std::move(locking);
    const std::optional<types::NodeId> active = locked->active_id();
    const auto listed = locked->list_identities();
    std::vector<records::IdentityInfoDto> out;
    out.reserve(listed.size());
    for (const auto& info : listed) out.push_back(to_dto(info, active && *active == info.node_id));
    co_return out;
}

asio::awaitable<std::optional<records::IdentityInfoDto>> get_active_identity(IdentityState& state) {
    auto locking = state.lock();
    auto locked = co_await std::move(locking);
    const std::optional<types::NodeId> active = locked->active_id();
    if (!active) co_return std::nullopt;
    const auto listed = locked->list_identities();
    for (const auto& info : listed) {
        if (info.node_id == *active) co_return to_dto(info, true);
    }
    co_return std::nullopt;  // the active identity's folder is gone
}

// The name is taken as it is: no trimming, no limit, empty allowed.
asio::awaitable<std::string> create_identity(IdentityState& state, std::string name) {
    auto locking = state.lock();
    auto locked = co_await std::move(locking);
    co_return types::id_to_hex(locked->create_identity(name));
}

// The key goes to the manager only, read from the call's own text (the
// dispatcher wipes it when the call has ended, however it ended); no answer
// or message repeats it.
asio::awaitable<std::string> import_identity_key(IdentityState& state, const std::string& key_hex,
                                                 std::string name) {
    auto locking = state.lock();
    auto locked = co_await std::move(locking);
    co_return types::id_to_hex(locked->import_identity_from_key(key_hex, name));
}

// The folder (its database and blobs, which may be large) is removed on the
// blocking pool while idState stays held, so that no thread of the run time
// waits for the disk. The removal is waited for even when the call is
// cancelled meanwhile: idState is given back only once it has ended.
asio::awaitable<std::string> delete_identity(IdentityState& state, BlockingPool& pool, std::string node_id_hex) {
    const types::NodeId id = read_node_id_arg(node_id_hex);  // before the lock
    auto locking = state.lock();
    auto locked = co_await std::move(locking);
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    nimbrel::identity::IdentityManager* manager = &locked.manager();
    auto removing = pool.run([manager, id] {
        manager->delete_identity(id);
        return true;
    });
    co_await std::move(removing);
    co_return std::string("Identity deleted");
}

const Linked bound_list_identities("list_identities", &list_identities);
const Linked bound_get_active_identity("get_active_identity", &get_active_identity);
const Linked bound_create_identity("create_identity", &create_identity);
const Linked bound_import_identity_key("import_identity_key", &import_identity_key);
const Linked bound_delete_identity("delete_identity", &delete_identity);

}  // namespace

}  // namespace nimbrel::desktop::commands::identity

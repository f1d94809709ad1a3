// The identity manager's opening and its operations on identity folders.
// The switch and the start sequence are in switch.cpp and start.cpp.
#include "nimbrel/identity/manager.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/crypto/text_checks.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/legacy_migration.hpp"
#include "nimbrel/identity/staged_folder.hpp"
#include "nimbrel/types/identity_meta.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("identity"); }

// Names come from the page; meta.json must stay valid JSON.
void require_utf8(const std::string& name) {
    if (auto fault = crypto::utf8_fault({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()})) {
        throw Error("name is not valid UTF-8: " + *fault);
    }
}

// The data folder, made private when this creates it; an existing folder
// keeps its rights.
void create_data_folder(const fs::path& base_dir) {
    std::error_code ec;
    const bool created = fs::create_directories(base_dir, ec);
    if (ec) throw Error("cannot create folder " + base_dir.string() + ": " + ec.message());
    if (created) fs::permissions(base_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw Error("cannot restrict folder " + base_dir.string() + ": " + ec.message());
}

void write_identity(const fs::path& base_dir, const NodeId& id, std::span<const std::uint8_t> key,
                    const std::string& name, std::uint64_t now) {
    const std::string meta = types::write_identity_meta(types::IdentityMeta{name, now, now},
                                                        types::MetaKeyOrder::Manager);
    write_new_identity_folder(base_dir, types::id_to_hex(id), key, meta);
}

}  // namespace

IdentityManager::IdentityManager(Token, asio::any_io_executor executor, fs::path base_dir,
                                 std::optional<types::SocketAddr> bind_addr, bool low_resource,
                                 node::NodeOptions options)
    : executor_(std::move(executor)),
      base_dir_(std::move(base_dir)),
      bind_addr_(bind_addr),
      low_resource_(low_resource),
      options_(std::move(options)) {}

asio::awaitable<std::unique_ptr<IdentityManager>> IdentityManager::open(asio::any_io_executor executor,
                                                                        fs::path base_dir,
                                                                        std::optional<types::SocketAddr> bind_addr,
                                                                        bool low_resource,
                                                                        node::NodeOptions options) {
    create_data_folder(base_dir);
    auto manager = std::make_unique<IdentityManager>(Token{}, std::move(executor), std::move(base_dir), bind_addr,
                                                     low_resource, std::move(options));
    const fs::path& base = manager->base_dir_;
    // What a crash while writing left behind: half-built identity folders
    // and the temporary copy of active_identity.
    remove_stale_staging(base);
    util::remove_stale_temporaries(base / kActiveIdentityFile);
    manager->migrate_legacy_layout();
    util::make_private_folder(base / kIdentitiesFolder);

    std::optional<NodeId> selected;
    bool write_active = false;
    if (const auto named = manager->read_active_identity()) {
        const std::string hex = types::id_to_hex(*named);
        std::error_code ec;
        if (fs::exists(manager->identity_dir(*named), ec)) {
            log()->info("Starting active identity identity={}", hex);
            selected = named;
        } else {
            log()->warn("Active identity directory missing identity={}", hex);
        }
    } else {
        // A damaged folder counts as an identity here, so that damage never
        // changes which identity starts: the only identity of the folder
        // fails its start when its own key file is damaged.
        const auto scan = scan_identities(base);
        if (scan.identities.size() + scan.damaged.size() == 1) {
            if (!scan.damaged.empty()) throw Error(scan.damaged.front().reason);
            log()->info("Auto-selecting only available identity identity={}", scan.identities.front().node_id_hex);
            selected = scan.identities.front().node_id;
            write_active = true;
        }
    }
    if (!selected) co_return manager;

    auto opening = manager->open_node(*selected);
    manager->running_node_ = co_await std::move(opening);
    manager->active_id_ = selected;
    std::exception_ptr failure;
    try {
        if (write_active) manager->write_active_identity(*selected);
        manager->update_last_used(*selected);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The manager is given up with the error: its node must not run on.
        auto closing = manager->close();
        co_await std::move(closing);
        std::rethrow_exception(failure);
    }
    co_return manager;
}

fs::path IdentityManager::identity_dir(const NodeId& id) const { return identity::identity_dir(base_dir_, id); }

std::uint64_t IdentityManager::now_ms() const {
    return options_.clock ? options_.clock->now_ms() : runtime::system_clock()->now_ms();
}

NodeId IdentityManager::create_identity(const std::string& name) {
    require_utf8(name);
    crypto::require_sodium();
    crypto::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    crypto::Wiped wipe_seed(seed);
    const NodeId id = crypto::public_key_from_seed(seed);
    write_identity(base_dir_, id, seed, name, now_ms());
    log()->info("Created new identity identity={} name={}", types::id_to_hex(id), name);
    return id;
}

NodeId IdentityManager::import_identity_from_key(std::string_view key_hex, const std::string& name) {
    std::vector<std::uint8_t> bytes = util::hex_decode_or_fail(key_hex);
    crypto::Seed seed{};
    const bool fits = bytes.size() == seed.size();
    if (fits) std::memcpy(seed.data(), bytes.data(), seed.size());
    crypto::wipe(bytes);
    if (!fits) throw Error("key must be exactly 32 bytes (64 hex chars)");
    crypto::Wiped wipe_seed(seed);
    require_utf8(name);
    const NodeId id = crypto::public_key_from_seed(seed);
    if (entry_exists(identity_dir(id))) throw Error("Identity " + short_id(id) + " already exists");
    write_identity(base_dir_, id, seed, name, now_ms());
    log()->info("Imported identity from key identity={} name={}", types::id_to_hex(id), name);
    return id;
}

std::vector<IdentityInfo> IdentityManager::list_identities() const { return identity::list_identities(base_dir_); }

void IdentityManager::delete_identity(const NodeId& id) {
    if (active_id_ && *active_id_ == id) {
        throw Error("Cannot delete the active identity \u2014 switch to another first");
    }
    const fs::path folder = identity_dir(id);
    if (!entry_exists(folder)) throw Error("Identity not found");
    // remove_all removes a link itself, never what it points to.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) throw Error("cannot remove " + folder.string() + ": " + ec.message());
    util::sync_folder(folder.parent_path());
    log()->info("Deleted identity identity={}", types::id_to_hex(id));
}

void IdentityManager::update_last_used(const NodeId& id) { identity::update_last_used(identity_dir(id), now_ms()); }

std::optional<NodeId> IdentityManager::read_active_identity() const {
    return identity::read_active_identity(base_dir_);
}

void IdentityManager::write_active_identity(const NodeId& id) { identity::write_active_identity(base_dir_, id); }

void IdentityManager::migrate_legacy_layout() { identity::migrate_legacy_layout(base_dir_, now_ms()); }

std::shared_ptr<node::Node> IdentityManager::node() const {
    if (!running_node_) throw Error("No active identity");
    return running_node_;
}

}  // namespace nimbrel::identity

// IdentityManager: knows the data folder, lists, creates, imports and
// deletes identities, and runs one of them at a time as a Node (running or
// idle: the node and the active id are set and cleared together). It has no
// lock of its own: its owner calls one operation at a time and holds it
// across the awaited node start and close. Every node it opens gets the
// manager's NodeOptions whole. start_identity is the start sequence that
// opens the active identity, or makes "My Identity" on first run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/identity/listing.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::identity {

using types::NodeId;

class IdentityManager {
    struct Token {};

public:
    // Creates the data folder, removes what a crash left (staging folders,
    // temporaries), migrates the flat layout, creates `identities`, and
    // starts the identity `active_identity` names, or the only one when none
    // is named (a folder with a damaged key file counts: when it is the only
    // one, the start fails with its "invalid key in {folder}"). Ends idle
    // when no identity could be selected. A failure after the node started
    // closes it before the error is returned.
    static boost::asio::awaitable<std::unique_ptr<IdentityManager>> open(
        boost::asio::any_io_executor executor, std::filesystem::path base_dir,
        std::optional<types::SocketAddr> bind_addr, bool low_resource, node::NodeOptions options = {});

    IdentityManager(Token, boost::asio::any_io_executor executor, std::filesystem::path base_dir,
                    std::optional<types::SocketAddr> bind_addr, bool low_resource, node::NodeOptions options);
    IdentityManager(const IdentityManager&) = delete;
    IdentityManager& operator=(const IdentityManager&) = delete;

    const std::filesystem::path& base_dir() const { return base_dir_; }
    std::filesystem::path identity_dir(const NodeId& id) const;
    const node::NodeOptions& options() const { return options_; }

    // A new identity with a fresh key; the active identity is unchanged.
    NodeId create_identity(const std::string& name);
    // A new identity from a secret key in hex (not trimmed): the decoder's
    // error, "key must be exactly 32 bytes (64 hex chars)", or "Identity {}
    // already exists". The key text is never logged.
    NodeId import_identity_from_key(std::string_view key_hex, const std::string& name);
    // Folders whose key file is damaged are left out (identity::list_identities).
    std::vector<IdentityInfo> list_identities() const;
    // Refuses the active identity; removes the folder without following links.
    void delete_identity(const NodeId& id);
    void update_last_used(const NodeId& id);
    std::optional<NodeId> read_active_identity() const;
    void write_active_identity(const NodeId& id);
    void migrate_legacy_layout();

    // The running node; "No active identity" when idle.
    std::shared_ptr<node::Node> node() const;
    std::optional<NodeId> active_id() const { return active_id_; }

    // Closes the running node whole (its handlers, network front and every
    // task it started) and opens the identity `id`. "Identity {} not found"
    // changes nothing; when the new node fails to open the manager is left
    // idle and `active_identity` still names the previous identity; when a
    // later write of `active_identity` or meta.json fails, its error is
    // thrown while the manager runs the new node, which node() gives.
    boost::asio::awaitable<std::shared_ptr<node::Node>> switch_identity(NodeId id);

    // Closes the running node whole, if any, and leaves the manager idle:
    // for an owner that gives the manager up (a start that failed after its
    // node opened, the end of a test or a process).
    boost::asio::awaitable<void> close();

private:
    std::uint64_t now_ms() const;
    // Opens the identity's folder with the manager's bind address, flag and
    // options.
    boost::asio::awaitable<std::shared_ptr<node::Node>> open_node(const NodeId& id);

    boost::asio::any_io_executor executor_;
    std::filesystem::path base_dir_;
    std::optional<types::SocketAddr> bind_addr_;
    bool low_resource_ = false;
    node::NodeOptions options_;
    std::shared_ptr<node::Node> running_node_;
    std::optional<NodeId> active_id_;
};

struct StartedIdentity {
    std::shared_ptr<node::Node> node;
    std::unique_ptr<IdentityManager> manager;
};

// The start sequence: IdentityManager::open on the data folder; when no
// identity was started, creates "My Identity" and switches to it. The
// desktop passes no bind address and low-resource off; tests bind loopback.
boost::asio::awaitable<StartedIdentity> start_identity(boost::asio::any_io_executor executor,
                                                       std::filesystem::path base_dir,
                                                       node::NodeOptions options = {},
                                                       std::optional<types::SocketAddr> bind_addr = std::nullopt,
                                                       bool low_resource = false);

}  // namespace nimbrel::identity

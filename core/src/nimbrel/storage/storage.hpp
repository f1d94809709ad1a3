// Storage: one connection to an identity's database with every row operation,
// and how its commits meet the disk.
// The operations live in table-area classes (one file pair per area), each
// holding a reference to the same connection; Storage is their aggregate.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "nimbrel/storage/anchors.hpp"
#include "nimbrel/storage/blobs.hpp"
#include "nimbrel/storage/circles.hpp"
#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/engagement.hpp"
#include "nimbrel/storage/engagement_meta.hpp"
#include "nimbrel/storage/feed.hpp"
#include "nimbrel/storage/file_holders.hpp"
#include "nimbrel/storage/follows.hpp"
#include "nimbrel/storage/group_keys.hpp"
#include "nimbrel/storage/manifests.hpp"
#include "nimbrel/storage/mesh_peers.hpp"
#include "nimbrel/storage/neighbours.hpp"
#include "nimbrel/storage/peers.hpp"
#include "nimbrel/storage/personas.hpp"
#include "nimbrel/storage/post_hosts.hpp"
#include "nimbrel/storage/post_store.hpp"
#include "nimbrel/storage/replicas.hpp"
#include "nimbrel/storage/profiles.hpp"
#include "nimbrel/storage/schema.hpp"
#include "nimbrel/storage/settings.hpp"
#include "nimbrel/storage/social_routes.hpp"

namespace nimbrel::crypto {
class DataProtection;
}

namespace nimbrel::storage {

// How a connection's commits meet the disk. Every file runs in WAL mode.
enum class Durability {
    // synchronous=FULL: a commit returns once the log is on the disk. For
    // everything the user made or holds: posts, keys, follows, circles,
    // settings, personas.
    Full,
    // synchronous=NORMAL: a commit returns once the log holds it, before the
    // disk does. A killed process loses nothing committed; a power cut may
    // lose the latest commits (never the file, which stays whole). Only for
    // facts the node learns again from its peers. A file that is not in WAL
    // mode keeps Full, where NORMAL could leave it damaged.
    NetworkState,
};

struct OpenOptions {
    // Seals seeds at rest; the user's own key when not given.
    std::shared_ptr<crypto::DataProtection> data_protection;
    // "Now" of every operation; the system clock when not given.
    ClockFn clock;
};

// Owns the connection. Listed first among the bases so that the connection
// exists before any area that refers to it is built.
class StorageConnection {
protected:
    StorageConnection(const std::string& path, const OpenOptions& options)
        : conn_(path, options.data_protection, options.clock) {}
    Db conn_;
};

template <class... Areas>
class StorageAreas : protected StorageConnection, public Areas... {
protected:
    StorageAreas(const std::string& path, const OpenOptions& options)
        : StorageConnection(path, options), Areas(conn_)... {}
};

// Table areas of the database. To add an area: write a class whose constructor
// takes Db& (see storage-api notes), include its header above, and add it to
// this list, one line per area.
using StorageBase = StorageAreas<
    SchemaStore,
    SettingsStore,
    CircleStore,
    GroupKeyStore,
    PostStore,
    PostHostStore,
    FeedQueries,
    PeerStore,
    AnchorStore,
    RouteStore,
    MeshStore,
    NeighbourStore,
    BlobRecordStore,
    FileHolderStore,
    ManifestStore,
    ReplicaStore,
    EngagementStore,
    EngagementMetaStore,
    PersonaStore,
    FollowStore,
    ProfileStore>;

class Storage : public StorageBase {
public:
    // Opens connection 0 and runs the schema sequence: WAL, CREATE batch,
    // migrations, and the version-2 step on a file below version 2.
    static std::unique_ptr<Storage> open(const std::filesystem::path& path,
                                         const OpenOptions& options = {});
    // Opens a further connection that runs no schema work.
    static std::unique_ptr<Storage> open_secondary(const std::filesystem::path& path,
                                                   const OpenOptions& options = {},
                                                   Durability durability = Durability::Full);

    Db& db() { return conn_; }

    // Runs fn (taking no arguments) in one transaction on this connection.
    template <class F>
    decltype(auto) transaction(F&& fn) {
        return conn_.transaction(std::forward<F>(fn));
    }

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

private:
    Storage(const std::string& path, const OpenOptions& options) : StorageBase(path, options) {}
};

}  // namespace nimbrel::storage

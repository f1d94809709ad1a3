// The import of an archive's public posts as posts of the running identity:
// each takes the running node id as author (so a new id), a fresh header, and
// its blobs from the archive file, verified, recorded and pinned.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::runtime {
class BlockingPool;
}
namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::imports {

// "Imported {} posts ({} skipped), {} blobs". Each post, its blob rows, pins
// and header are one transaction after its blob files are in place, so a run
// cut short leaves whole posts and the same import again stores the rest.
boost::asio::awaitable<std::string> import_public_posts(std::filesystem::path archive,
                                                        std::shared_ptr<storage::StoragePool> storage,
                                                        std::shared_ptr<blob::BlobStore> blobs,
                                                        types::NodeId node_id, runtime::BlockingPool& pool);

}  // namespace nimbrel::imports

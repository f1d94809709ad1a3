// The import of an archive as personas of the running identity: the archive's
// key and posting identities become posting identities, its posts are stored
// as they are (ids, authors and visibility kept, each id checked against its
// content), with their verified blobs, and its follows and profiles merged in.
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

// "Imported {} personas, {} posts ({} skipped), {} blobs". A persona whose
// seed does not give its id, and one whose id is the running node's network
// id, are left out. The personas and the default choice are one transaction;
// each post with its blob rows and pins is one transaction after its blob
// files are in place.
boost::asio::awaitable<std::string> import_as_personas(std::filesystem::path archive,
                                                       std::shared_ptr<storage::StoragePool> storage,
                                                       std::shared_ptr<blob::BlobStore> blobs,
                                                       types::NodeId network_id, runtime::BlockingPool& pool);

}  // namespace nimbrel::imports

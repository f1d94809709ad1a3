// The merge of another identity's archive with that identity's secret key:
// every post the key can read is stored again as a public post of the running
// identity's default persona, decrypted with its blobs, its header naming the
// source identity as prior author. Posts for a circle group are skipped.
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

// "Merged {} posts from {} ({} skipped), {} blobs". The key lives only for
// the call and is wiped; it is never stored, logged or answered. A decrypted
// blob is filed under the hash of its clear bytes, and its attachment's id and
// size rewritten, before the merged post's id is computed.
boost::asio::awaitable<std::string> merge_with_key(std::filesystem::path archive, std::string key_hex,
                                                   types::NodeId author,
                                                   std::shared_ptr<storage::StoragePool> storage,
                                                   std::shared_ptr<blob::BlobStore> blobs,
                                                   runtime::BlockingPool& pool);

}  // namespace nimbrel::imports

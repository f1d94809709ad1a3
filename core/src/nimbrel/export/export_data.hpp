// The export of one identity's backup archive into a folder: its key, its
// personas, the posts of every own id with their headers and blobs, and for a
// full backup its follows, profiles and a few settings, split into parts by
// the blobs' sizes. Database reads run on the caller's task; every file and
// zip step runs on the blocking pool. The database and blob store are only
// read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/export/format.hpp"
#include "nimbrel/export/zip_writer.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::runtime {
class BlockingPool;
}
namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::exports {

struct ExportResult {
    std::vector<std::filesystem::path> files;  // part order, the first part first
    std::uint64_t posts = 0;
    std::uint64_t blobs = 0;  // blob members written
};

struct ExportLimits {
    // A new part starts when a blob would take the part's member bytes past
    // this (equal still fits) and a blob has been written already.
    std::uint64_t part_bytes = 4'294'967'296ull;
    std::uint64_t member_bytes = kMaxMemberBytes;
};

struct ExportSource {
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<blob::BlobStore> blobs;
    std::filesystem::path data_dir;  // holds identity.key
    types::NodeId node_id{};
};

// Fails with the first failure's own message. After the first part file was
// made, a failure still closes the part being written with the members that
// were completed (when the writer can still close it) and keeps earlier parts.
boost::asio::awaitable<ExportResult> export_data(ExportSource source, ExportScope scope,
                                                 std::filesystem::path out_dir, runtime::BlockingPool& pool,
                                                 ExportLimits limits = {});

}  // namespace nimbrel::exports

// Phase 2's common steps: a post's verified blob files moved into place
// before the transaction that names them, and the parsed posts of phase 1.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/import/archive.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::imports {

// One post read from an archive, ready to be stored.
struct ParsedPost {
    types::PostId id{};  // the archive's id where an import keeps it
    types::Post post;
    types::PostVisibility visibility;
    std::vector<StagedBlob> blobs;
};

struct ParsedImport {
    std::vector<ParsedPost> posts;
    std::uint64_t skipped = 0;
};

// Renames each staged file to its blob's name on the pool; a blob the store
// held already keeps its file. Afterwards every staged blob's file is in place.
boost::asio::awaitable<void> place_blobs(std::vector<StagedBlob>& blobs, runtime::BlockingPool& pool);

}  // namespace nimbrel::imports

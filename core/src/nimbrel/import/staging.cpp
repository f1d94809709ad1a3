/*
 * Commits staged blob files on the blocking pool; the caller's vector must live until the awaited
 * call returns.
 */
#include "nimbrel/import/staging.hpp"

namespace nimbrel::imports {

boost::asio::awaitable<void> place_blobs(std::vector<StagedBlob>& blobs, runtime::BlockingPool& pool) {
    if (blobs.empty()) co_return;
    auto placing = pool.run([&blobs] {
        for (auto& b : blobs) b.file.commit();
        return 0;
    });
    co_await std::move(placing);
}

}  // namespace nimbrel::imports

// The node-id sets of the network-state work hash under a per-process key:
// ids a peer picks to share their leading bytes still spread over the buckets.
#include <gtest/gtest.h>

#include "nimbrel/storage/net_codec.hpp"

using nimbrel::storage::NodeId;
using nimbrel::storage::NodeIdSet;

TEST(NodeIdSet, IdsSharingTheirLeadingBytesSpreadOverTheBuckets) {
    NodeIdSet set;
    for (int n = 0; n < 4000; ++n) {
        NodeId id{};
        id.fill(0xab);  // the same first 30 bytes for every id
        id[30] = static_cast<std::uint8_t>(n >> 8);
        id[31] = static_cast<std::uint8_t>(n);
        set.insert(id);
    }
    ASSERT_EQ(set.size(), 4000u);
    std::size_t largest = 0;
    for (std::size_t b = 0; b < set.bucket_count(); ++b) largest = std::max(largest, set.bucket_size(b));
    // Evenly spread, a bucket holds a handful; one bucket holding them all is quadratic work.
    EXPECT_LT(largest, 32u);
}

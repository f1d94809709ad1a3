// Distinct, readable ids for tests: every byte of id n is n, except the last,
// which carries a tag per kind so that ids of different kinds never collide.
#pragma once

#include <cstdint>

#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage::testing {

template <class Id>
Id make_id(int n, std::uint8_t tag) {
    Id id{};
    auto* p = id.data();
    for (std::size_t i = 0; i < 31; ++i) p[i] = static_cast<std::uint8_t>(n);
    p[31] = tag;
    return id;
}

inline types::NodeId node(int n) { return make_id<types::NodeId>(n, 0xa0); }
inline types::PostId post(int n) { return make_id<types::PostId>(n, 0xb0); }
inline types::BlobId blob(int n) { return make_id<types::BlobId>(n, 0xc0); }
inline types::GroupId group(int n) { return make_id<types::GroupId>(n, 0xd0); }

}  // namespace nimbrel::storage::testing

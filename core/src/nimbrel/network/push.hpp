// Pushes of one message to many peers on one-way streams, nothing read
// back. The mesh-wide ones go to mesh links only (never sessions) and take
// their list once at the start; the holder-addressed ones get a connection
// per holder. Every fan-out is serial on the caller's task, each recipient
// bounded by kPushLimit, and a recipient that fails is passed over.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/types/profile.hpp"

namespace nimbrel::network {

// The profile in its broadcast form (no name, bio or avatar) to every mesh
// peer; the number reached.
boost::asio::awaitable<std::size_t> push_profile(const Network& net, types::PublicProfile profile);

// To every mesh peer, circle member or not (only key holders can read it).
boost::asio::awaitable<std::size_t> push_circle_profile(const Network& net,
                                                        protocol::CircleProfileUpdatePayload record);

// To the stored holders of the post, but `leave_out`.
boost::asio::awaitable<void> propagate_engagement_diff(const Network& net, types::PostId post_id,
                                                       protocol::BlobHeaderDiffPayload diff, NodeId leave_out);

// The manifest to the recent holders of its blob; each holder reached is
// recorded as sent to. The number reached.
boost::asio::awaitable<std::size_t> push_manifest_to_downstream(const Network& net, types::BlobId cid,
                                                                types::CdnManifest manifest);

}  // namespace nimbrel::network

// The records and row conversions the network-state areas use, gathered in
// one place (names only: the records live in types/, the conversions in the
// storage core).
#pragma once

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::storage {

using types::GossipPeerInfo;
using types::NatFiltering;
using types::NatMapping;
using types::NatProfile;
using types::NatType;
using types::NodeId;
using types::PeerRecord;
using types::PeerSlotKind;
using types::PeerWithAddress;
using types::ReachMethod;
using types::SocialRelation;
using types::SocialRouteEntry;
using types::SocialStatus;
using types::SocketAddr;

}  // namespace nimbrel::storage

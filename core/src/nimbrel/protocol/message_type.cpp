// The message-type table. Caps are the readers' limits; writers never check
// them, so a node can still send what an older or newer peer accepts.
#include "nimbrel/protocol/message_type.hpp"

#include <array>

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

using R = StreamRole;
using M = MessageType;
// Stands for "no such reader" in either cap column, not for a cap of zero or an unlimited read.
constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// Columns are type, name, role, handler cap and reply cap: BlobRequest is read by its handler
// under 4096 bytes and never as a reply. The size must equal the number of rows. A surplus row
// does not compile, but a missing one leaves a zero-filled entry at the end, and make_index would
// then map byte 0x00 to it as if it were a known type. Rows stay in ascending byte order because
// message_types() hands them out as they stand.
constexpr std::array<MessageTypeInfo, 46> kTable{{
    {M::NodeListUpdate, "NodeListUpdate", R::Push, kCap64MiB, kNone},
    {M::InitialExchange, "InitialExchange", R::Request, kCap64MiB, kCap64MiB},
    {M::AddressRequest, "AddressRequest", R::Request, kCap64MiB, kNone},
    {M::AddressResponse, "AddressResponse", R::Reply, kNone, kCap64MiB},
    {M::RefuseRedirect, "RefuseRedirect", R::Reply, kNone, kCap64MiB},
    {M::PullSyncRequest, "PullSyncRequest", R::Request, kCap64MiB, kNone},
    {M::PullSyncResponse, "PullSyncResponse", R::Reply, kNone, kCap64MiB},
    {M::ProfileUpdate, "ProfileUpdate", R::Push, kCap64MiB, kNone},
    {M::DeleteRecord, "DeleteRecord", R::Push, kCap64MiB, kNone},
    {M::VisibilityUpdate, "VisibilityUpdate", R::Push, kCap64MiB, kNone},
    {M::WormQuery, "WormQuery", R::Request, kCap64MiB, kNone},
    {M::WormResponse, "WormResponse", R::Reply, kNone, kCap64MiB},
    {M::SocialAddressUpdate, "SocialAddressUpdate", R::Push, kCap64MiB, kNone},
    {M::SocialDisconnectNotice, "SocialDisconnectNotice", R::Push, kCap64MiB, kNone},
    // A check-in's reply is again a SocialCheckin: 64 MiB on an existing
    // connection, kSendToPeerBiReplyCap through send_to_peer_bi.
    {M::SocialCheckin, "SocialCheckin", R::Request, kCap64MiB, kCap64MiB},
    {M::BlobRequest, "BlobRequest", R::Request, 4096, kNone},
    {M::BlobResponse, "BlobResponse", R::Reply, kNone, kCap64MiB},
    {M::ManifestRefreshRequest, "ManifestRefreshRequest", R::Request, 1024, kNone},
    {M::ManifestRefreshResponse, "ManifestRefreshResponse", R::Reply, kNone, kNone},
    {M::ManifestPush, "ManifestPush", R::Push, kCap64MiB, kNone},
    {M::GroupKeyRequest, "GroupKeyRequest", R::Request, 4096, kNone},
    {M::GroupKeyResponse, "GroupKeyResponse", R::Reply, kNone, kNone},
    {M::RelayIntroduce, "RelayIntroduce", R::Request, kCap64MiB, kNone},
    {M::RelayIntroduceResult, "RelayIntroduceResult", R::Reply, kNone, kCap64MiB},
    {M::SessionRelay, "SessionRelay", R::Request, 4096, kNone},
    {M::MeshPrefer, "MeshPrefer", R::Request, 4096, kNone},
    {M::CircleProfileUpdate, "CircleProfileUpdate", R::Push, kCap64MiB, kNone},
    {M::AnchorRegister, "AnchorRegister", R::Push, 4096, kNone},
    {M::AnchorReferralRequest, "AnchorReferralRequest", R::Request, 4096, kNone},
    {M::AnchorReferralResponse, "AnchorReferralResponse", R::Reply, kNone, 4096},
    {M::AnchorProbeRequest, "AnchorProbeRequest", R::Request, 4096, kNone},
    {M::AnchorProbeResult, "AnchorProbeResult", R::Reply, kNone, 4096},
    {M::PortScanHeartbeat, "PortScanHeartbeat", R::Unused, kNone, kNone},
    {M::NatFilterProbe, "NatFilterProbe", R::Request, 256, kNone},
    {M::NatFilterProbeResult, "NatFilterProbeResult", R::Reply, kNone, 256},
    {M::BlobHeaderDiff, "BlobHeaderDiff", R::Push, kCap64MiB, kNone},
    {M::BlobHeaderRequest, "BlobHeaderRequest", R::Request, kCap64MiB, kNone},
    {M::BlobHeaderResponse, "BlobHeaderResponse", R::Reply, kNone, kCap64MiB},
    {M::PostDownstreamRegister, "PostDownstreamRegister", R::Push, kCap64MiB, kNone},
    {M::PostFetchRequest, "PostFetchRequest", R::Request, 4096, kNone},
    {M::PostFetchResponse, "PostFetchResponse", R::Reply, kNone, kCap64MiB},
    {M::TcpPunchRequest, "TcpPunchRequest", R::Request, 4096, kNone},
    {M::TcpPunchResult, "TcpPunchResult", R::Reply, kNone, 4096},
    {M::MeshKeepalive, "MeshKeepalive", R::Keepalive, kNone, kNone},
    {M::ReplicationRequest, "ReplicationRequest", R::Request, kCap64MiB, kNone},
    {M::ReplicationResponse, "ReplicationResponse", R::Reply, kNone, kCap10MiB},
}};

// Byte -> index into kTable, or -1 for bytes outside the table.
constexpr std::array<std::int8_t, 256> make_index() {
    // Row numbers 0 to 45 fit in a signed byte, which leaves negative values free as the "no row"
    // mark. More than 128 rows would need a wider element type.
    std::array<std::int8_t, 256> index{};
    // This must come before the rows are entered: zero is a real row number, so a byte left at its
    // initial zero would pass for NodeListUpdate.
    for (auto& i : index) i = -1;
    // The byte value is the position and the row number the content: PullSyncRequest, byte 0x40,
    // is the sixth row, so index[0x40] becomes 5. If two rows shared a type, the later one would
    // win.
    for (std::size_t i = 0; i < kTable.size(); ++i)
        index[static_cast<std::uint8_t>(kTable[i].type)] = static_cast<std::int8_t>(i);
    return index;
}
// Built at compile time from kTable, so it cannot drift from the table and there is no start-up
// order to mind.
constexpr auto kIndex = make_index();

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const MessageTypeInfo> message_types() { return kTable; }

std::optional<MessageType> message_type_from_byte(std::uint8_t byte) {
    // No range check is needed, since a uint8_t cannot exceed the 256 entries. The entry is held
    // as a signed int so that -1 is seen before the cast to size_t, which would turn it into a
    // huge index.
    const int i = kIndex[byte];
    if (i < 0) return std::nullopt;
    return kTable[static_cast<std::size_t>(i)].type;
}

// For callers that already hold a MessageType. The enum can still carry a byte with no enumerator
// after a cast, and that throws here, where message_type_from_byte returns none. The reference
// points into kTable and stays valid. name() and the fmt formatter both come through here, so they
// throw in the same case.
const MessageTypeInfo& info(MessageType type) {
    const int i = kIndex[static_cast<std::uint8_t>(type)];
    // Formats the number, not the type itself: the MessageType formatter calls name(), which calls
    // info() again and would recurse without end. A value of 0x7f gives "unknown message type:
    // 0x7f".
    if (i < 0) throw Error(fmt::format("unknown message type: 0x{:02x}", static_cast<unsigned>(type)));
    return kTable[static_cast<std::size_t>(i)];
}

}  // namespace nimbrel::protocol

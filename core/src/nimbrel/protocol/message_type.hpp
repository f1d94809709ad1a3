// The one-byte message types of the peer protocol, their names, the kind of
// stream each travels on and the size caps readers apply to its body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace nimbrel::protocol {

enum class MessageType : std::uint8_t {
    NodeListUpdate = 0x01,
    InitialExchange = 0x02,
    AddressRequest = 0x03,
    AddressResponse = 0x04,
    RefuseRedirect = 0x05,
    PullSyncRequest = 0x40,
    PullSyncResponse = 0x41,
    ProfileUpdate = 0x50,
    DeleteRecord = 0x51,
    VisibilityUpdate = 0x52,
    WormQuery = 0x60,
    WormResponse = 0x61,
    SocialAddressUpdate = 0x70,
    SocialDisconnectNotice = 0x71,
    SocialCheckin = 0x72,
    BlobRequest = 0x90,
    BlobResponse = 0x91,
    ManifestRefreshRequest = 0x92,
    ManifestRefreshResponse = 0x93,
    ManifestPush = 0x94,
    GroupKeyRequest = 0xA1,
    GroupKeyResponse = 0xA2,
    RelayIntroduce = 0xB0,
    RelayIntroduceResult = 0xB1,
    SessionRelay = 0xB2,
    MeshPrefer = 0xB3,
    CircleProfileUpdate = 0xB4,
    AnchorRegister = 0xC0,
    AnchorReferralRequest = 0xC1,
    AnchorReferralResponse = 0xC2,
    AnchorProbeRequest = 0xC3,
    AnchorProbeResult = 0xC4,
    PortScanHeartbeat = 0xC5,
    NatFilterProbe = 0xC6,
    NatFilterProbeResult = 0xC7,
    BlobHeaderDiff = 0xD0,
    BlobHeaderRequest = 0xD1,
    BlobHeaderResponse = 0xD2,
    PostDownstreamRegister = 0xD3,
    PostFetchRequest = 0xD4,
    PostFetchResponse = 0xD5,
    TcpPunchRequest = 0xD6,
    TcpPunchResult = 0xD7,
    MeshKeepalive = 0xE0,
    ReplicationRequest = 0xE1,
    ReplicationResponse = 0xE2,
};

inline constexpr std::uint64_t kCap64MiB = 67108864;
inline constexpr std::uint64_t kCap15MiB = 15728640;
inline constexpr std::uint64_t kCap10MiB = 10485760;

// Reply caps that differ from the type's usual one, chosen by the reader.
inline constexpr std::uint64_t kGrowthLoopAddressResponseCap = 4096;  // AddressResponse in the growth loop
inline constexpr std::uint64_t kBlobFetchResponseCap = kCap15MiB;     // BlobResponse in the blob fetch
inline constexpr std::uint64_t kSendToPeerBiReplyCap = kCap10MiB;     // any reply through send_to_peer_bi

// How a type travels. Push: alone on a one-way stream, handled by the
// one-way handler. Request: opens a bidirectional stream, answered on it.
// Reply: written back on a request's stream. Keepalive: the type byte alone
// on a one-way stream. Unused: accepted by the type check, handled nowhere.
enum class StreamRole : std::uint8_t { Push, Request, Reply, Keepalive, Unused };

struct MessageTypeInfo {
    MessageType type;
    std::string_view name;
    StreamRole role;
    // Cap of the handler that reads the body on the receiving side of a
    // push or request; none when no handler reads this type.
    std::optional<std::uint64_t> handler_cap;
    // Usual cap of a requester reading this type as a reply (the largest of
    // its readers); none when no node reads it as a reply.
    std::optional<std::uint64_t> reply_cap;
};

// All 46 types in ascending byte order.
std::span<const MessageTypeInfo> message_types();

// Exactly the 46 values of the table; anything else is none.
std::optional<MessageType> message_type_from_byte(std::uint8_t byte);

constexpr std::uint8_t to_byte(MessageType type) { return static_cast<std::uint8_t>(type); }

const MessageTypeInfo& info(MessageType type);

// The variant name, as used in log fields and error texts.
inline std::string_view name(MessageType type) { return info(type).name; }

}  // namespace nimbrel::protocol

template <>
struct fmt::formatter<nimbrel::protocol::MessageType> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(nimbrel::protocol::MessageType type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(nimbrel::protocol::name(type), ctx);
    }
};

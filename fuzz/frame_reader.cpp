// The frame reader over the in-memory pipe, fed arbitrary bytes delivered in
// small pieces: never crashes, never returns more than the cap allows, a body
// that is read is exactly the bytes after the length field, and a body that
// decodes as its type's record writes back to bytes that decode the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/protocol/worm.hpp"
#include "nimbrel/util/error.hpp"

namespace asio = boost::asio;
using namespace nimbrel::protocol;

namespace {

template <class T>
void check_record(std::string_view body) {
    T first;
    try {
        first = decode_payload<T>(body);
    } catch (const nimbrel::Error&) {
        return;
    }
    const std::string written = encode_payload(first);
    if (!(decode_payload<T>(written) == first) || encode_payload(decode_payload<T>(written)) != written) std::abort();
}

void check_body(MessageType type, std::string_view body) {
    using M = MessageType;
    switch (type) {
        case M::NodeListUpdate: return check_record<NodeListUpdatePayload>(body);
        case M::InitialExchange: return check_record<InitialExchangePayload>(body);
        case M::RefuseRedirect: return check_record<RefuseRedirectPayload>(body);
        case M::AddressResponse: return check_record<AddressResponsePayload>(body);
        case M::SocialCheckin: return check_record<SocialCheckinPayload>(body);
        case M::SocialAddressUpdate: return check_record<SocialAddressUpdatePayload>(body);
        case M::ProfileUpdate: return check_record<ProfileUpdatePayload>(body);
        case M::DeleteRecord: return check_record<DeleteRecordPayload>(body);
        case M::BlobRequest: return check_record<BlobRequestPayload>(body);
        case M::BlobResponse: return check_record<BlobResponsePayload>(body);
        case M::ManifestRefreshRequest: return check_record<ManifestRefreshRequestPayload>(body);
        case M::ManifestRefreshResponse: return check_record<ManifestRefreshResponsePayload>(body);
        case M::ManifestPush: return check_record<ManifestPushPayload>(body);
        case M::BlobHeaderDiff: return check_record<BlobHeaderDiffPayload>(body);
        case M::AddressRequest: return check_record<AddressRequestPayload>(body);
        case M::SocialDisconnectNotice: return check_record<SocialDisconnectNoticePayload>(body);
        case M::VisibilityUpdate: return check_record<VisibilityUpdatePayload>(body);
        case M::CircleProfileUpdate: return check_record<CircleProfileUpdatePayload>(body);
        case M::PullSyncRequest: return check_record<PullSyncRequestPayload>(body);
        case M::PullSyncResponse: return check_record<PullSyncResponsePayload>(body);
        case M::BlobHeaderRequest: return check_record<BlobHeaderRequestPayload>(body);
        case M::BlobHeaderResponse: return check_record<BlobHeaderResponsePayload>(body);
        case M::PostDownstreamRegister: return check_record<PostDownstreamRegisterPayload>(body);
        case M::PostFetchRequest: return check_record<PostFetchRequestPayload>(body);
        case M::PostFetchResponse: return check_record<PostFetchResponsePayload>(body);
        case M::ReplicationRequest: return check_record<ReplicationRequestPayload>(body);
        case M::ReplicationResponse: return check_record<ReplicationResponsePayload>(body);
        case M::GroupKeyRequest: return check_record<GroupKeyRequestPayload>(body);
        case M::GroupKeyResponse: return check_record<GroupKeyResponsePayload>(body);
        case M::RelayIntroduce: return check_record<RelayIntroducePayload>(body);
        case M::RelayIntroduceResult: return check_record<RelayIntroduceResultPayload>(body);
        case M::SessionRelay: return check_record<SessionRelayPayload>(body);
        case M::MeshPrefer: return check_record<MeshPreferPayload>(body);
        case M::AnchorRegister: return check_record<AnchorRegisterPayload>(body);
        case M::AnchorReferralRequest: return check_record<AnchorReferralRequestPayload>(body);
        case M::AnchorReferralResponse: return check_record<AnchorReferralResponsePayload>(body);
        case M::AnchorProbeRequest: return check_record<AnchorProbeRequestPayload>(body);
        case M::AnchorProbeResult: return check_record<AnchorProbeResultPayload>(body);
        case M::NatFilterProbe: return check_record<NatFilterProbePayload>(body);
        case M::NatFilterProbeResult: return check_record<NatFilterProbeResultPayload>(body);
        case M::TcpPunchRequest: return check_record<TcpPunchRequestPayload>(body);
        case M::TcpPunchResult: return check_record<TcpPunchResultPayload>(body);
        case M::WormQuery: return check_record<WormQueryPayload>(body);
        case M::WormResponse: return check_record<WormResponsePayload>(body);
        default: return;
    }
}

asio::awaitable<void> feed(SendStream& send, const std::uint8_t* data, std::size_t size) {
    co_await send.write_all({data, size});
    co_await send.finish();
}

asio::awaitable<void> read_one(RecvStream& recv, const std::uint8_t* data, std::size_t size) {
    const MessageType type = co_await read_message_type(recv);
    if (type == MessageType::MeshKeepalive) co_return;
    const auto& row = info(type);
    const std::uint64_t cap = row.handler_cap ? *row.handler_cap : row.reply_cap ? *row.reply_cap : 4096;
    const FrameBody body = co_await read_frame_body(recv, cap);
    if (body.size() > cap || size < 5 + body.size()) std::abort();
    if (body.size() > 0 && std::memcmp(body.bytes().data(), data + 5, body.size()) != 0) std::abort();
    check_body(type, body.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    // The first byte picks how the pipe hands the data over.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    auto pipe = make_pipe(io.get_executor(), {.capacity = 4096, .max_read_chunk = chunk});
    const std::uint8_t* frame = size > 0 ? data + 1 : data;
    const std::size_t frame_size = size > 0 ? size - 1 : 0;
    asio::co_spawn(io, feed(*pipe.send, frame, frame_size), [](std::exception_ptr) {});
    asio::co_spawn(io, read_one(*pipe.recv, frame, frame_size), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const nimbrel::Error&) {
        }
    });
    io.run();
    return 0;
}

// The requester's check of a reply's type: read the type byte, compare it
// with the type the request expects, and fail with the exchange's own text
// when another type came back. Nothing past the type byte is read, so the
// caller then reads the body under its cap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::protocol {

struct ReplyCheck {
    MessageType expected;
    // The failure text when another type arrives; "{}" stands for that type's
    // name. Empty: "expected <expected>, got <received>".
    std::string_view mismatch = {};
    // A type accepted in the expected one's place (a refusal, say).
    std::optional<MessageType> instead = std::nullopt;
};

// The failure text of `check` for a reply of type `received`.
std::string reply_mismatch_text(const ReplyCheck& check, MessageType received);

// Reads the reply's type; returns it when the check accepts it, else fails
// with reply_mismatch_text. Stream errors and unknown type bytes fail as in
// read_message_type.
boost::asio::awaitable<MessageType> read_reply_type(RecvStream& stream, ReplyCheck check);

// The requesters' checks, each with its exchange's text.
namespace reply_checks {
using M = MessageType;
inline constexpr ReplyCheck kInitialExchange{M::InitialExchange, {}, M::RefuseRedirect};
inline constexpr ReplyCheck kPullSync{M::PullSyncResponse};
inline constexpr ReplyCheck kWorm{M::WormResponse};
inline constexpr ReplyCheck kBlob{M::BlobResponse};
inline constexpr ReplyCheck kRelayIntroduce{M::RelayIntroduceResult};
// A relay passing an introduction on: to the target directly, or along a chain.
inline constexpr ReplyCheck kRelayIntroduceForwarded{M::RelayIntroduceResult, "expected RelayIntroduceResult"};
inline constexpr ReplyCheck kRelayIntroduceFromChain{M::RelayIntroduceResult,
                                                     "expected RelayIntroduceResult from chain"};
inline constexpr ReplyCheck kAnchorReferral{M::AnchorReferralResponse};
inline constexpr ReplyCheck kAnchorProbe{M::AnchorProbeResult};
inline constexpr ReplyCheck kAnchorProbeFromWitness{M::AnchorProbeResult,
                                                    "expected AnchorProbeResult from witness, got {}"};
inline constexpr ReplyCheck kNatFilterProbe{M::NatFilterProbeResult};
inline constexpr ReplyCheck kBlobHeader{M::BlobHeaderResponse, "expected BlobHeaderResponse"};
inline constexpr ReplyCheck kSocialCheckinDirect{M::SocialCheckin, "expected SocialCheckin reply, got {}"};
// Any request through the generic bidirectional send takes ReplyCheck{type}.
}  // namespace reply_checks

}  // namespace nimbrel::protocol

// ConnCommand: every request and notification the connection actor serves.
// A request carries the sending half of a one-shot reply channel; the actor
// answers on it (a failure of the work behind the command as the channel's
// error), and a requester that went away simply finds nobody listening.
// Notifications carry no reply channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/connection/diff_snapshot.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/connection/relays.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

// The sender travels inside the command, so destroying an unanswered command destroys the sender
// with it. That ends the requester's wait with an error instead of leaving it suspended.
template <class T>
using Reply = runtime::OneshotSender<T>;
// The reply of a command that answers nothing but "served".
using Done = std::monostate;

// The outcome of one pull from a peer.
struct PullSyncStats {
    // Zero here is a real answer: ConnHandle::pull_from_peer throws when the pull fails and does
    // not return a default value.
    std::uint64_t new_posts = 0;
    std::uint64_t visibility_updates = 0;
    // Memberwise, so two results are equal when both counters match.
    bool operator==(const PullSyncStats&) const = default;
};

// The nested structs are aggregates that ConnHandle fills by position, so reordering fields
// changes which argument lands where. A new command needs its struct, an entry in Variant and a
// ConnHandle method that builds it.
struct ConnCommand {
    struct IsConnected { NodeId peer{}; Reply<bool> reply; };
    struct ConnectionCount { Reply<std::size_t> reply; };
    struct ConnectedPeers { Reply<std::vector<NodeId>> reply; };
    // Inside ConnCommand the nested name hides the namespace-level ConnectionInfo, so the element
    // type has to be written with its namespace.
    struct ConnectionInfo { Reply<std::vector<connection::ConnectionInfo>> reply; };
    struct GetConnection { NodeId peer{}; Reply<std::optional<transport::Connection>> reply; };
    // Has the same fields as GetConnection; only the type tells the two requests apart in the
    // variant.
    struct GetAnyConnection { NodeId peer{}; Reply<std::optional<transport::Connection>> reply; };
    struct GetConnectionMap { Reply<std::vector<MeshLink>> reply; };
    struct OurNodeId { Reply<NodeId> reply; };
    struct OurNatProfile { Reply<types::NatProfile> reply; };
    struct NatType { Reply<types::NatType> reply; };
    struct NatFiltering { Reply<types::NatFiltering> reply; };
    struct HasSession { NodeId peer{}; Reply<bool> reply; };
    struct IsConnectedOrSession { NodeId peer{}; Reply<bool> reply; };
    struct SessionPeerIds { Reply<std::vector<NodeId>> reply; };
    struct AvailableLocalSlots { Reply<std::size_t> reply; };
    struct IsLikelyUnreachable { NodeId peer{}; Reply<bool> reply; };
    struct Endpoint { Reply<transport::Endpoint> reply; };
    struct BuildAnchorAdvertisedAddr { Reply<std::optional<std::string>> reply; };
    struct ResolvePeerAddrLocal { NodeId peer{}; Reply<std::optional<transport::EndpointAddr>> reply; };
    struct PickRandomRedirectPeer { NodeId refused{}; Reply<std::optional<types::PeerWithAddress>> reply; };
    struct ProbeDue { Reply<bool> reply; };
    struct ScoreN2Candidates { Reply<std::vector<ScoredCandidate>> reply; };
    struct GetPeerLastActivity { NodeId peer{}; Reply<std::optional<LastActivity>> reply; };
    // A false reply and a missing reply look the same to the caller, because
    // ConnHandle::accept_connection also returns false when no answer comes.
    struct AcceptConnection {
        NodeId peer{};
        transport::Connection conn;
        std::optional<SocketAddr> remote_addr;
        Reply<bool> reply;
    };
    // The addresses stand before the slot kind here, while ConnHandle::register_connection takes
    // them the other way round.
    struct RegisterConnection {
        NodeId peer{};
        transport::Connection conn;
        std::vector<SocketAddr> addresses;
        // Applies only when an initializer leaves the field out; ConnHandle passes the kind
        // explicitly.
        PeerSlotKind slot_kind = PeerSlotKind::Local;
        Reply<Done> reply;
    };
    // Although the value is only Done, the channel can also carry an error, which
    // ConnHandle::disconnect_peer passes on unless it is the "actor dropped" one.
    struct DisconnectPeer { NodeId peer{}; Reply<Done> reply; };
    // The remote address comes before the method, the reverse of the parameters of
    // ConnHandle::add_session.
    struct AddSession {
        NodeId peer{};
        transport::Connection conn;
        std::optional<SocketAddr> remote_addr;
        SessionReachMethod method = SessionReachMethod::Direct;
        Reply<Done> reply;
    };
    struct TouchSession { NodeId peer{}; Reply<Done> reply; };
    // With no reply field, the sender cannot learn whether this was handled or dropped at a full
    // queue.
    struct MarkReachable { NodeId peer{}; };
    struct MarkUnreachable { NodeId peer{}; };
    struct SetNatFiltering { types::NatFiltering filtering = types::NatFiltering::Unknown; };
    struct AddStickyN1 { NodeId peer{}; std::uint64_t lifetime_ms = 0; };
    // Carries no reply, yet ConnHandle sends it with the waiting send, so a full queue delays it
    // instead of losing it. The same holds for SetRecoveryTx.
    struct SetGrowthTx { runtime::SignalSender tx; };
    struct SetRecoveryTx { runtime::SignalSender tx; };
    // Has no data: the type alone is the message.
    struct NotifyGrowth {};
    struct NotifyRecovery {};
    struct LogActivity {
        activity::ActivityLevel level = activity::ActivityLevel::Info;
        activity::ActivityCategory category = activity::ActivityCategory::Connection;
        std::string message;
        std::optional<NodeId> peer;
    };
    // ConnHandle substitutes a default DiffSnapshot when no answer comes.
    struct GetDiffData { Reply<DiffSnapshot> reply; };
    struct FindRelaysFor { NodeId target{}; Reply<std::vector<RelayCandidate>> reply; };
    struct UpnpExternalAddr { Reply<std::optional<SocketAddr>> reply; };
    struct ObservedExternalAddr { Reply<std::optional<SocketAddr>> reply; };
    // The variant of TouchSession without a reply: it is offered to the queue and nobody waits for
    // it.
    struct TouchSessionIfExists { NodeId peer{}; };
    struct RebalanceSlots { Reply<std::vector<NodeId>> reply; };
    // ConnHandle returns the answer or throws, so an empty optional here is a genuine answer and
    // not a sign that the actor is gone.
    struct WormLookup { NodeId target{}; Reply<std::optional<types::WormResult>> reply; };
    // Both ids are optional and nothing in the command requires one to be set.
    struct ContentSearch {
        NodeId target{};
        std::optional<types::PostId> post_id;
        std::optional<types::BlobId> blob_id;
        Reply<std::optional<types::WormResult>> reply;
    };
    struct PostFetch { NodeId holder{}; types::PostId post_id{}; Reply<std::optional<protocol::SyncPost>> reply; };
    struct ResolveAddress { NodeId target{}; Reply<std::optional<std::string>> reply; };
    struct PullFromPeer { NodeId peer{}; Reply<PullSyncStats> reply; };
    struct FetchEngagementFromPeer { NodeId peer{}; Reply<std::uint64_t> reply; };
    struct InitiateAnchorProbe { Reply<bool> reply; };
    struct TcpPunch {
        NodeId holder{};
        std::string browser_ip;
        types::PostId post_id{};
        Reply<std::optional<std::string>> reply;
    };

    using Variant = std::variant<
        IsConnected, ConnectionCount, ConnectedPeers, ConnectionInfo, GetConnection, GetAnyConnection,
        GetConnectionMap, OurNodeId, OurNatProfile, NatType, NatFiltering, HasSession, IsConnectedOrSession,
        SessionPeerIds, AvailableLocalSlots, IsLikelyUnreachable, Endpoint, BuildAnchorAdvertisedAddr,
        ResolvePeerAddrLocal, PickRandomRedirectPeer, ProbeDue, ScoreN2Candidates, GetPeerLastActivity,
        AcceptConnection, RegisterConnection, DisconnectPeer, AddSession, TouchSession, MarkReachable,
        MarkUnreachable, SetNatFiltering, AddStickyN1, SetGrowthTx, SetRecoveryTx, NotifyGrowth, NotifyRecovery,
        LogActivity, GetDiffData, FindRelaysFor, UpnpExternalAddr, ObservedExternalAddr, TouchSessionIfExists,
        RebalanceSlots, WormLookup, ContentSearch, PostFetch, ResolveAddress, PullFromPeer,
        FetchEngagementFromPeer, InitiateAnchorProbe, TcpPunch>;

    // The constraint limits the conversion to values the variant can be built from, so a wrong
    // argument is rejected at the call. Being implicit, it lets ConnHandle write
    // offer(C::NotifyGrowth{}) without naming ConnCommand.
    template <class C>
        requires std::is_constructible_v<Variant, C&&>
    ConnCommand(C&& command) : op(std::forward<C>(command)) {}  // NOLINT: implicit on purpose

    // The active alternative is the kind of the command; there is no separate tag to keep in step
    // with it.
    Variant op;
};

}  // namespace nimbrel::connection

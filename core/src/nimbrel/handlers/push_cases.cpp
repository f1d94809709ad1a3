/*
 * Fills the case table with handlers for pushed messages. A common wrapper decodes the body and
 * awaits the handler, so most entries just name a payload type and a function. Manifest pushes and
 * engagement diffs go further: once the push itself is handled they may start follow-up work,
 * fetching posts or relaying the diff, as background tasks in the shared task set. The record of
 * relayed messages and the pool of fetch slots are held through shared pointers by the cases that
 * use them, so they outlive the registering call.
 */
#include "nimbrel/handlers/push_cases.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/handlers/push_circle_profile.hpp"
#include "nimbrel/handlers/push_engagement.hpp"
#include "nimbrel/handlers/push_manifest.hpp"
#include "nimbrel/handlers/push_neighbours.hpp"
#include "nimbrel/handlers/push_records.hpp"
#include "nimbrel/handlers/push_relay.hpp"
#include "nimbrel/handlers/push_social.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {

// A case that decodes its body as T and hands it to `apply` with the
// manager and the sender.
template <class T, class Apply>
PushCase decoding(Apply apply) {
    // The call and the payload live in this coroutine's frame until the awaited handler ends, so
    // handlers may take them by reference. `apply` is read from the closure, which must therefore
    // stay alive while a call is running.
    return [apply](PushCall call) -> asio::awaitable<void> {
        const T payload = protocol::decode_payload<T>(call.body.text());
        auto applying = apply(call.origin.manager, call.origin.peer, payload);
        co_await std::move(applying);
    };
}

// Applies an engagement diff and passes it on to the connections that the apply step returns. Its
// parameters are taken by value because it is a coroutine and they must stay valid across each
// wait.
asio::awaitable<void> engagement_diff(connection::ManagerHandle manager, types::NodeId sender,
                                      protocol::BlobHeaderDiffPayload diff, std::shared_ptr<RelayDigests> relayed,
                                      std::shared_ptr<runtime::TaskSet> tasks) {
    std::vector<transport::Connection> targets;
    std::shared_ptr<runtime::Clock> clock;
    std::uint64_t now = 0;
    {
        auto applying = handle_blob_header_diff(manager, diff, sender);
        targets = co_await std::move(applying);
    }
    {
        // The lock is held just long enough to copy the clock and read the time.
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        now = m->now_ms();
    }
    // What goes on is the diff as this node reads it, written afresh.
    std::string body = protocol::encode_payload(diff);
    // By now the diff is already applied; a repeat is merely not sent on again, which keeps the
    // same diff from circling between neighbours.
    if (!relayed->first_sighting(MessageType::BlobHeaderDiff, body, now)) co_return;
    if (targets.empty()) co_return;
    // The sending may outlast this push, so it runs as its own task. The lambda captures nothing
    // and takes its data as arguments: these are moved into the coroutine frame, while captures
    // would die with the temporary closure.
    tasks->spawn([](std::shared_ptr<runtime::Clock> c, std::vector<transport::Connection> t,
                    std::string b) -> asio::awaitable<void> {
        auto sending = send_to_each(std::move(c), std::move(t), MessageType::BlobHeaderDiff, std::move(b));
        co_await std::move(sending);
    }(std::move(clock), std::move(targets), std::move(body)));
}

}  // namespace

void register_push_cases(CaseTable& table, PushServices services) {
    if (!services.tasks) throw Error("push cases need a task set");
    auto tasks = services.tasks;
    // One record serves both relaying cases below; a caller that passes its own can share it
    // further.
    auto relayed = services.relayed ? services.relayed : std::make_shared<RelayDigests>();
    const FetchLimits limits = services.fetch_limits;
    // One manifest fetch per sender at a time, and a few in all: a peer that
    // pushes manifests faster than their posts come starts no more.
    auto fetches = std::make_shared<connection::NatFilterProbeSlots>(kMaxManifestFetches);

    // The plain entries add nothing of their own: the wrapper waits for the handler, so the push
    // is finished when the handler is.
    table.add_push(MessageType::NodeListUpdate,
                   decoding<protocol::NodeListUpdatePayload>(
                       [](const auto& m, const auto& s, const auto& p) { return handle_node_list_update(m, s, p); }));
    table.add_push(MessageType::ProfileUpdate,
                   decoding<protocol::ProfileUpdatePayload>(
                       [](const auto& m, const auto& s, const auto& p) { return handle_profile_update(m, s, p); }));
    table.add_push(MessageType::DeleteRecord,
                   decoding<protocol::DeleteRecordPayload>(
                       [](const auto& m, const auto& s, const auto& p) { return handle_delete_records(m, s, p); }));
    table.add_push(MessageType::VisibilityUpdate, decoding<protocol::VisibilityUpdatePayload>(
                                                      [](const auto& m, const auto& s, const auto& p) {
                                                          return handle_visibility_updates(m, s, p);
                                                      }));
    table.add_push(MessageType::SocialAddressUpdate, decoding<protocol::SocialAddressUpdatePayload>(
                                                         [](const auto& m, const auto& s, const auto& p) {
                                                             return handle_social_address_update(m, s, p);
                                                         }));
    table.add_push(MessageType::SocialDisconnectNotice, decoding<protocol::SocialDisconnectNoticePayload>(
                                                            [](const auto& m, const auto& s, const auto& p) {
                                                                return handle_social_disconnect_notice(m, s, p);
                                                            }));
    table.add_push(MessageType::PostDownstreamRegister, decoding<protocol::PostDownstreamRegisterPayload>(
                                                            [](const auto& m, const auto& s, const auto& p) {
                                                                return handle_post_downstream_register(m, s, p);
                                                            }));
    table.add_push(MessageType::ManifestPush,
                   decoding<protocol::ManifestPushPayload>(
                       [tasks, limits, fetches](const connection::ManagerHandle& m, const types::NodeId& s,
                                                const protocol::ManifestPushPayload& p) -> asio::awaitable<void> {
                           // The manifests are handled before a slot is asked for, so a push that
                           // gets no slot loses only its fetch.
                           auto handling = handle_manifest_push(m, s, p);
                           auto outcome = co_await std::move(handling);
                           if (outcome.fetch.empty()) co_return;
                           auto slot = connection::NatFilterProbeSlots::try_take(fetches, s);
                           if (!slot) co_return;
                           // The unnamed Slot argument sits in the task's frame and is held until
                           // the fetch has ended, also when it fails. The manager handle and the
                           // sender id are copied, since the references end with this push.
                           tasks->spawn([](connection::ManagerHandle mm, types::NodeId ss, FetchList f, FetchLimits l,
                                           connection::NatFilterProbeSlots::Slot) -> asio::awaitable<void> {
                               auto fetching = fetch_manifest_push_posts(std::move(mm), ss, std::move(f), l);
                               co_await std::move(fetching);
                           }(m, s, std::move(outcome.fetch), limits, std::move(*slot)));
                       }));
    table.add_push(MessageType::CircleProfileUpdate,
                   decoding<protocol::CircleProfileUpdatePayload>(
                       [relayed](const connection::ManagerHandle& m, const types::NodeId& s,
                                 const protocol::CircleProfileUpdatePayload& p) {
                           // The record is passed by reference; the captured shared pointer keeps
                           // it alive for as long as this case is.
                           return handle_circle_profile_update(m, s, p, *relayed);
                       }));
    table.add_push(MessageType::BlobHeaderDiff,
                   decoding<protocol::BlobHeaderDiffPayload>(
                       [relayed, tasks](const connection::ManagerHandle& m, const types::NodeId& s,
                                        const protocol::BlobHeaderDiffPayload& p) {
                           return engagement_diff(m, s, p, relayed, tasks);
                       }));
}

}  // namespace nimbrel::handlers

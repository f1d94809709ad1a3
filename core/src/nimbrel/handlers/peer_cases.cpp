// The rows of the peer, relay and anchor cases.
#include "nimbrel/handlers/peer_cases.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

void register_peer_cases(CaseTable& table, std::shared_ptr<PeerServices> services) {
    // Adapts a case that takes the shared services to the one-argument form the table runs. Each
    // wrapped row holds its own shared pointer, so the services live at least as long as the
    // table's rows. The inner lambda is a coroutine that reads its captures when it is resumed, so
    // the stored handler must outlive the start of the call.
    auto with_services = [services](auto run) {
        return [services, run](RequestCall call) -> asio::awaitable<void> {
            auto handling = run(std::move(call), services);
            co_await std::move(handling);
        };
    };
    // The accept routine reads the peer's record itself, under its own limit.
    table.add_request(MessageType::InitialExchange, handle_initial_exchange, true);
    table.add_request(MessageType::AddressRequest, handle_address_request);
    table.add_request(MessageType::SocialCheckin, handle_social_checkin);
    table.add_request(MessageType::MeshPrefer, handle_mesh_prefer);
    table.add_request(MessageType::NatFilterProbe, with_services(handle_nat_filter_probe_case));
    table.add_request(MessageType::TcpPunchRequest, handle_tcp_punch_request);
    table.add_request(MessageType::RelayIntroduce, with_services(handle_relay_introduce));
    table.add_request(MessageType::SessionRelay, with_services(handle_session_relay));
    table.add_request(MessageType::AnchorReferralRequest, handle_anchor_referral_request);
    table.add_request(MessageType::AnchorProbeRequest, with_services(handle_anchor_probe_request));
    // A push has no stream to answer on: its case gets only the origin, the type and the body
    // already read.
    table.add_push(MessageType::AnchorRegister, handle_anchor_register_push);
}

}  // namespace nimbrel::handlers

#include "nimbrel/handlers/dispatch.hpp"

#include <fmt/format.h>

#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("handlers"); }
}  // namespace

asio::awaitable<void> NodeStreamHandler::handle_uni(connection::StreamOrigin origin,
                                                    std::unique_ptr<protocol::RecvStream> stream) {
    auto reading = protocol::read_incoming(*stream, protocol::StreamKind::Uni);
    protocol::IncomingMessage in = co_await std::move(reading);
    switch (in.action) {
        case protocol::StreamAction::Ignore:
            co_return;
        case protocol::StreamAction::Unexpected:
            log()->warn("{} msg_type={}", protocol::unexpected_type_warning(protocol::StreamKind::Uni), in.type);
            co_return;
        case protocol::StreamAction::ReadBody:
            break;
    }
    const PushCase* run = cases_->push(in.type);
    if (!run) throw Error(fmt::format("no handler for {}", in.type));
    stream.reset();  // the whole message is read; nothing more comes
    auto handling = (*run)(PushCall{std::move(origin), in.type, std::move(in.body)});
    co_await std::move(handling);
}

asio::awaitable<void> NodeStreamHandler::handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                                   protocol::MessageType type) {
    const protocol::StreamDecision decision = protocol::decide_stream(protocol::StreamKind::Bi, type);
    if (decision.action != protocol::StreamAction::ReadBody) {
        log()->warn("{} msg_type={}", protocol::unexpected_type_warning(protocol::StreamKind::Bi), type);
        co_return;
    }
    const CaseTable::RequestRow* row = cases_->request(type);
    if (!row) throw Error(fmt::format("no handler for {}", type));
    RequestCall call{std::move(origin), std::move(stream), type, {}};
    if (!row->reads_itself) {
        auto reading = protocol::read_frame_body(*call.stream.recv, decision.cap);
        call.body = co_await std::move(reading);
    }
    auto handling = row->run(std::move(call));
    co_await std::move(handling);
}

}  // namespace nimbrel::handlers

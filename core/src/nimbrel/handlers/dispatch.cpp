#include "nimbrel/handlers/dispatch.hpp"

#include <fmt/format.h>

#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("handlers"); }
}  // namespace

std::chrono::seconds message_read_limit(std::uint64_t cap) {
    return cap > (1u << 20) ? kBulkMessageReadLimit : kMessageReadLimit;
}

NodeStreamHandler::NodeStreamHandler(std::shared_ptr<const CaseTable> cases, std::shared_ptr<runtime::Clock> clock)
    : cases_(std::move(cases)), clock_(std::move(clock)) {
    if (!cases_ || !clock_) throw Error("stream dispatch needs its cases and a clock");
}

asio::awaitable<void> NodeStreamHandler::handle_uni(connection::StreamOrigin origin,
                                                    std::unique_ptr<protocol::RecvStream> stream) {
    // The type is not known before its byte arrives, so the whole message
    // has the longer limit; the largest push bodies are bulk-sized.
    auto reading = runtime::with_timeout(*clock_, kBulkMessageReadLimit,
                                         protocol::read_incoming(*stream, protocol::StreamKind::Uni),
                                         "push read timed out");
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
    // The body keeps counting against the frames' budget until its case is
    // done with it: a case that waits (for the manager, for the database)
    // would otherwise let ever more bodies be read in behind it.
    runtime::ByteReservation kept(stream->frame_budget());
    stream.reset();  // the whole message is read; nothing more comes
    co_await kept.grow_to(in.body.size());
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
    runtime::ByteReservation kept(call.stream.recv->frame_budget());
    if (!row->reads_itself) {
        auto reading = runtime::with_timeout(*clock_, message_read_limit(decision.cap),
                                             protocol::read_frame_body(*call.stream.recv, decision.cap),
                                             "request read timed out");
        call.body = co_await std::move(reading);
        co_await kept.grow_to(call.body.size());
    }
    auto handling = row->run(std::move(call));
    co_await std::move(handling);
}

}  // namespace nimbrel::handlers

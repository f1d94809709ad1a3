// The node's answer to every stream a peer opens: request streams go to the
// request case of their type, one-way streams to the push case of theirs,
// each read under its type's cap. A type that does not belong on the kind
// of stream it came on gets one warning and nothing else; a case's failure
// is thrown to the stream's task, which logs it and leaves the connection be.
#pragma once

#include <memory>

#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/handlers/case_table.hpp"

namespace nimbrel::handlers {

class NodeStreamHandler : public connection::StreamHandler {
public:
    explicit NodeStreamHandler(std::shared_ptr<const CaseTable> cases) : cases_(std::move(cases)) {}

    boost::asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                            std::unique_ptr<protocol::RecvStream> stream) override;
    boost::asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                           protocol::MessageType type) override;

    const CaseTable& cases() const { return *cases_; }

private:
    std::shared_ptr<const CaseTable> cases_;
};

}  // namespace nimbrel::handlers

// The node's answer to every stream a peer opens: request streams go to the
// request case of their type, one-way streams to the push case of theirs,
// each read under its type's cap. A type that does not belong on the kind
// of stream it came on gets one warning and nothing else; a case's failure
// is thrown to the stream's task, which logs it and leaves the connection be.
// Every message is read within a limit, 10 s or 30 s for the large (bulk)
// frames, so a peer that sends a body slowly or not at all gives the stream
// up: "request read timed out" / "push read timed out".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::handlers {

inline constexpr std::chrono::seconds kMessageReadLimit{10};
inline constexpr std::chrono::seconds kBulkMessageReadLimit{30};

// The read limit of a message read under `cap`: frames that may be larger
// than a mebibyte are bulk transfers.
std::chrono::seconds message_read_limit(std::uint64_t cap);

class NodeStreamHandler : public connection::StreamHandler {
public:
    NodeStreamHandler(std::shared_ptr<const CaseTable> cases, std::shared_ptr<runtime::Clock> clock);

    boost::asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                            std::unique_ptr<protocol::RecvStream> stream) override;
    boost::asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                           protocol::MessageType type) override;

    const CaseTable& cases() const { return *cases_; }

private:
    std::shared_ptr<const CaseTable> cases_;
    std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace nimbrel::handlers

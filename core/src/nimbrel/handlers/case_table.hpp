// The table the node's stream dispatch looks each message type up in. The
// dispatcher reads the type byte and, unless the case reads the stream
// itself, the body under the type's cap (protocol::decide_stream); then it
// runs the case in the stream's own task. The request, push and peer
// handlers each fill in their own rows when the node starts, so no handler
// file knows of another and the dispatcher knows none of them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::handlers {

// One request stream handed to its case. `body` is empty when the case
// reads the stream itself. A case writes at most one reply frame and
// finishes the send half, or fails (and nothing is replied).
struct RequestCall {
    connection::StreamOrigin origin;
    protocol::BiStream stream;
    protocol::MessageType type{};
    protocol::FrameBody body;
};

// One one-way stream's message, its body read under the type's cap.
struct PushCall {
    connection::StreamOrigin origin;
    protocol::MessageType type{};
    protocol::FrameBody body;
};

using RequestCase = std::function<boost::asio::awaitable<void>(RequestCall call)>;
using PushCase = std::function<boost::asio::awaitable<void>(PushCall call)>;

class CaseTable {
public:
    struct RequestRow {
        RequestCase run;
        bool reads_itself = false;  // the case reads the body under its own cap
    };

    // Each type is registered once; a second registration is a wiring fault.
    void add_request(protocol::MessageType type, RequestCase run, bool reads_itself = false) {
        auto& row = requests_[index(type)];
        if (row.run) throw Error("request case registered twice");
        row = RequestRow{std::move(run), reads_itself};
    }
    void add_push(protocol::MessageType type, PushCase run) {
        auto& row = pushes_[index(type)];
        if (row) throw Error("push case registered twice");
        row = std::move(run);
    }

    // Null when no handler registered the type.
    const RequestRow* request(protocol::MessageType type) const {
        const auto& row = requests_[index(type)];
        return row.run ? &row : nullptr;
    }
    const PushCase* push(protocol::MessageType type) const {
        const auto& row = pushes_[index(type)];
        return row ? &row : nullptr;
    }

private:
    static std::size_t index(protocol::MessageType type) { return static_cast<std::size_t>(type); }
    std::array<RequestRow, 256> requests_{};
    std::array<PushCase, 256> pushes_{};
};

}  // namespace nimbrel::handlers

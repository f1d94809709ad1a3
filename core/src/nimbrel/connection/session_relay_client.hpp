// The requester's end of a session relay: one SessionRelay on a new stream
// to the relay, and the first frame that comes back: a refusal (from the
// relay, or from a target that does not take piped sessions) or the
// target's acceptance. After it the stream carries one request and its
// reply; the requester keeps its sending half open until the reply has
// come, since the relay ends the pipe at the first end of stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

// Fails with the refusal's reason ("relay at capacity", "target not
// connected to relay"), "session relay timed out" after 10 s, or the
// stream's and the reader's errors.
boost::asio::awaitable<protocol::BiStream> open_piped_session(runtime::Clock& clock, transport::Connection relay,
                                                              const protocol::RequestId& intro_id,
                                                              const types::NodeId& target);

}  // namespace nimbrel::connection

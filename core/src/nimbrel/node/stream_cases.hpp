// What the node answers on the streams its peers open: the request, push
// and peer handlers' cases, gathered into the one table the network front's
// stream dispatch reads.
#pragma once

#include <memory>

#include "nimbrel/connection/stream_handler.hpp"

namespace nimbrel::node {

class Node;

std::shared_ptr<connection::StreamHandler> make_stream_handler(Node& node);

}  // namespace nimbrel::node

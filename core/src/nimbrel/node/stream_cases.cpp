#include "nimbrel/node/stream_cases.hpp"

#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/node/node.hpp"

namespace nimbrel::node {

std::shared_ptr<connection::StreamHandler> make_stream_handler(Node& node) {
    (void)node;
    auto cases = std::make_shared<handlers::CaseTable>();
    return std::make_shared<handlers::NodeStreamHandler>(std::move(cases));
}

}  // namespace nimbrel::node

// The author names of the comment lists: what the author shows this
// installation, none when that is empty or the lookup fails. One lookup per
// comment, made after the listing's database connection was given back.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/node.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::desktop::commands {

boost::asio::awaitable<std::optional<std::string>> author_name(node::Node& node, types::NodeId author);

}  // namespace nimbrel::desktop::commands

// Publishing the default persona's public profile as a signed profile post,
// stored and applied in one transaction and added to the persona's chain of
// manifests. The avatar already stored is kept.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/profile.hpp"

namespace nimbrel::node {

class Node;

// The profile now in force; fails with a database or profile-post error.
boost::asio::awaitable<types::PublicProfile> set_profile(Node& node, std::string display_name, std::string bio);

}  // namespace nimbrel::node

// A compact, URL-safe text for a few socket addresses: per address a tag
// byte (4 or 6), the address in network order and the port big-endian, all
// in unpadded base64url. Decoding never fails; bad input gives fewer
// addresses or none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace nimbrel::http {

// The first five addresses; later ones are dropped. No flow label or scope.
std::string encode_hostlist(const std::vector<boost::asio::ip::udp::endpoint>& addresses);

// "=" is skipped wherever it stands; a character outside the alphabet gives
// an empty list; reading ends at an unknown tag or a truncated entry.
std::vector<boost::asio::ip::udp::endpoint> decode_hostlist(std::string_view text);

}  // namespace nimbrel::http

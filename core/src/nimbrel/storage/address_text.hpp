// The standard socket-address text, as the node stores and sends it; one
// reader and writer for every layer, kept in util (address_text.hpp there).
#pragma once

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::storage {

using util::address_text;
using util::AddressParts;
using util::ipv4_text;
using util::ipv6_text;
using util::parse_address_text;
using util::parse_ipv4;
using util::parse_ipv6;

}  // namespace nimbrel::storage

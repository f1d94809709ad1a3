// The identity key file seen from outside the node: its export as
// hexadecimal text, an import of such text into an identity folder (never
// over a key already there), and the node's own endpoint address.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::node {

class Node;

// The bytes of identity.key in the node's folder as lowercase hexadecimal
// text, two digits a byte, whatever its length. Fails with the read's error.
std::string export_identity_hex(const Node& node);

// Creates `folder` (and its parents) and writes the decoded key as its
// identity.key, atomically and readable by the user alone. Fails with
// "identity.key already exists in <folder, quoted> — refusing to overwrite",
// the decoder's "Odd number of digits" or "Invalid character ..." error, or
// "key must be exactly 32 bytes (64 hex chars), got <n> bytes".
void import_identity(const std::filesystem::path& folder, std::string_view key_hex);

// The endpoint's address as it reports it now: node id and direct addresses.
transport::EndpointAddr endpoint_addr(const Node& node);

}  // namespace nimbrel::node

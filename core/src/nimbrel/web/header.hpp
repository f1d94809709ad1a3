// What the web handler reads of a request besides its first line: the value
// of one header, and the browser's address that the proxy in front of the
// handler reports. Pure functions over the bytes of the one read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::web {

// The value of header `name`: the request (every byte read) must be UTF-8;
// it is split at every CR LF, the request line and anything after the blank
// line included, and the first piece whose text before its first ':' equals
// `name` (both lower-cased, the key not trimmed) gives the text after that
// ':' with blanks trimmed from both ends. A view into `request`.
std::optional<std::string_view> extract_header(std::string_view request, std::string_view name);

// The browser's address from X-Forwarded-For, trusted only when the socket
// peer is a loopback address (the proxy in front of the handler): the last
// comma-separated item, the one that proxy appended, trimmed, when it parses
// as an IPv4 or IPv6 address; written in its standard form. Otherwise none.
std::optional<std::string> browser_address(std::string_view request, bool peer_is_loopback);

}  // namespace nimbrel::web

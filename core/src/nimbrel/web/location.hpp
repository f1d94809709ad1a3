// The one writer of a redirect's Location: from a holder's HTTP address
// that reads whole as a socket address and is neither unspecified nor
// loopback, as "http://" + its standard text + "/p/" + the post id in
// lower-case hex. Any other text (a host name, extra bytes, CR LF) gives
// nothing, and the holder is passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::web {

std::optional<std::string> redirect_url(std::string_view http_address, const types::PostId& post_id);

}  // namespace nimbrel::web

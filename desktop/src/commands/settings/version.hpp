// Version texts: the running application's version (the build's project
// version) and the comparison the release check makes. A version is dotted
// decimal numbers with an optional pre-release suffix after a hyphen.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbrel::desktop::commands::settings {

// The version this program was built as.
std::string_view current_version();

struct ParsedVersion {
    std::vector<std::uint32_t> numbers;
    bool pre_release = false;
};

// The part before the first hyphen (a hyphen marks a pre-release; what
// follows it is never read), split at every full stop. A piece that reads as
// an unsigned 32-bit decimal number (an optional "+", then digits) is kept;
// any other piece is dropped and holds no place, so "v0.7.0" gives 7, 0 and
// "1..2" gives 1, 2.
ParsedVersion parse_version(std::string_view text);

// The numbers compared place by place (a missing place counts as 0); when
// all are equal, newer only when `current` is a pre-release and `candidate`
// is not.
bool version_is_newer(std::string_view candidate, std::string_view current);

}  // namespace nimbrel::desktop::commands::settings

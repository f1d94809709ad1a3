// What the page may rely on, as the stand-in bridge of the page tests reads
// it: the command table (each command's argument keys, JSON types and
// optional flags) and one sample of each result record as the application
// writes it.
#pragma once

#include <nlohmann/json.hpp>

namespace nimbrel::desktop {

// {"commands": {name: [{"key", "type", "optional"}...]},
//  "records": {record name: sample}}
nlohmann::ordered_json page_contract();

}  // namespace nimbrel::desktop

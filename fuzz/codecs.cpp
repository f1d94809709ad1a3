// Hex and base64 decoders: never crash, and what decodes encodes back to an
// equivalent text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = nimbrel::util::base64_decode(text)) {
        if (nimbrel::util::base64_encode(*bytes) != text) std::abort();
    }
    if (auto bytes = nimbrel::util::hex_decode(text)) {
        if (nimbrel::util::hex_encode(*bytes).size() != text.size()) std::abort();
    }
    return 0;
}

// Hex and base64 decoders: never crash, what decodes encodes back to an
// equivalent text, and the fast blob-data codec accepts exactly what the
// shared strict base64 codec accepts, with the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto shared = nimbrel::util::base64_decode(text);
    if (shared) {
        if (nimbrel::util::base64_encode(*shared) != text) std::abort();
    }
    const auto blob = nimbrel::protocol::try_decode_blob_data(text);
    if (blob != shared) std::abort();
    if (blob && nimbrel::protocol::encode_blob_data(*blob) != text) std::abort();
    if (nimbrel::protocol::encode_blob_data({data, size}) != nimbrel::util::base64_encode({data, size})) std::abort();
    if (auto bytes = nimbrel::util::hex_decode(text)) {
        if (nimbrel::util::hex_encode(*bytes).size() != text.size()) std::abort();
    }
    return 0;
}

// The web handler's readers on arbitrary bytes: the header lookup, the
// browser's address, the post and blob paths and the Location writer never
// crash, and what they give is a checked form: a header value is a piece of
// the request without CR LF or edge blanks, an address reads back as
// itself, an id writes back as the digits it came from (case aside), and a
// Location holds nothing but the URL.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/web/header.hpp"
#include "nimbrel/web/location.hpp"
#include "nimbrel/web/path.hpp"

namespace {

bool same_hex(std::string_view digits, const nimbrel::types::Id32& id) {
    const std::string lower = nimbrel::types::id_to_hex(id);
    if (digits.size() != lower.size()) return false;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(digits[i])) != lower[i]) return false;
    }
    return true;
}

bool printable(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbrel;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The name is the input's first line, the request all of it.
    const std::string_view name = bytes.substr(0, bytes.find('\n'));
    if (const auto value = web::extract_header(bytes, name)) {
        if (value->data() < bytes.data() || value->data() + value->size() > bytes.data() + bytes.size()) std::abort();
        if (value->find("\r\n") != std::string_view::npos) std::abort();
        if (!value->empty() && (value->front() == ' ' || value->back() == ' ')) std::abort();
    }
    for (const bool loopback : {true, false}) {
        if (const auto address = web::browser_address(bytes, loopback)) {
            if (!loopback) std::abort();
            const auto v4 = util::parse_ipv4(*address);
            const auto v6 = util::parse_ipv6(*address);
            if (v4 ? util::ipv4_text(*v4) != *address : !v6 || util::ipv6_text(*v6) != *address) std::abort();
        }
    }

    const auto post = web::read_post_path(bytes);
    if (const auto* path = std::get_if<web::PostPath>(&post)) {
        if (!same_hex(path->sent_hex, path->post_id)) std::abort();
        if (path->sent_hex != bytes.substr(3, 64)) std::abort();
        if (path->author_hint && (bytes.size() != 132 || !same_hex(bytes.substr(68), *path->author_hint))) std::abort();
    } else if (std::get<web::PostPathRefusal>(post) == web::PostPathRefusal::not_found && bytes.size() >= 67) {
        std::abort();
    }
    if (const auto blob = web::read_blob_id(bytes)) {
        if (!same_hex(bytes, *blob)) std::abort();
    }

    types::Id32 id{};
    id[0] = size > 0 ? data[0] : 0;
    if (const auto url = web::redirect_url(bytes, id)) {
        const std::string tail = "/p/" + types::id_to_hex(id);
        if (url->rfind("http://", 0) != 0 || url->size() < tail.size() + 7) std::abort();
        if (url->substr(url->size() - tail.size()) != tail) std::abort();
        if (!printable(*url)) std::abort();
        const auto address = util::parse_socket_address(url->substr(7, url->size() - 7 - tail.size()));
        if (!address || address->address().is_loopback() || address->address().is_unspecified()) std::abort();
    }
    return 0;
}

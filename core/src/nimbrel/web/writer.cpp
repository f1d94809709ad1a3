#include "nimbrel/web/writer.hpp"

namespace nimbrel::web {

std::string_view status_text(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        default:
            return "Error";
    }
}

std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_length) {
    std::string head = "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += status_text(status);
    head += "\r\nContent-Type: ";
    head += http::safe_content_type(content_type);
    head += "\r\nContent-Length: ";
    head += std::to_string(body_length);
    head += "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    return head;
}

std::string redirect_head(std::string_view url) {
    std::string head = "HTTP/1.1 302 Found\r\nLocation: ";
    head += url;
    head += "\r\nConnection: close\r\n\r\n";
    return head;
}

}  // namespace nimbrel::web

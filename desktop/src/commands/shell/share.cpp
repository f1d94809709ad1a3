// share_file: the page's request to share an exported file. This desktop has
// no sharing facility, so the path comes back exactly as it was given, for
// any text, without a look at the file; the type is not used.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"

namespace nimbrel::desktop::commands::shell_commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> share_file(AppHandle&, std::string file_path, std::string) { co_return file_path; }

const Linked bound_share_file("share_file", &share_file);

}  // namespace

}  // namespace nimbrel::desktop::commands::shell_commands

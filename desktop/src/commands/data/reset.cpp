// reset_data: leaves the marker that makes the next start wipe the data
// folder (keeping every identity's key). Nothing else changes now. The data
// folder is the one holding the `identities` folder the node's own folder
// lies in; a node kept anywhere else has none, and nothing is written.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/data_folder.hpp"
#include "commands/binder.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::desktop::commands::data {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResetContent = "reset";

fs::path data_folder_of(const fs::path& node_dir) {
    const fs::path folder = node_dir.lexically_normal();
    // A trailing separator leaves an empty last element.
    const fs::path own = folder.has_filename() ? folder : folder.parent_path();
    const fs::path parent = own.parent_path();
    if (own.filename().empty() || parent.filename() != nimbrel::identity::kIdentitiesFolder) {
        throw Error("no parent data dir");
    }
    return parent.parent_path();
}

asio::awaitable<std::string> reset_data(NodeHandle& state, BlockingPool& pool) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const fs::path marker = data_folder_of(node->data_dir) / app::kResetMarker;
    auto writing = pool.run([marker] {
        util::write_private_file(marker, {reinterpret_cast<const std::uint8_t*>(kResetContent.data()),
                                          kResetContent.size()});
        return true;
    });
    co_await std::move(writing);
    co_return std::string("Reset scheduled. Restart the app to apply.");
}

const Linked bound_reset_data("reset_data", &reset_data);

}  // namespace

}  // namespace nimbrel::desktop::commands::data

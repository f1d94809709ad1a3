// The media commands: an attachment's plain bytes as Base64 (get_blob), the
// path of a public post's blob file for the window's asset loader
// (get_blob_path, which never fetches or decrypts), and saving an attachment
// into the download folder, optionally opening it afterwards with the
// desktop's default application when its type is safe to open.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/posts/blob_resolve.hpp"
#include "commands/posts/downloads.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Unlike get_blob_path, this carries the content itself. The post id goes on as unparsed text to
// resolve_blob_data, which both this command and the saving ones use to obtain the bytes.
asio::awaitable<std::string> get_blob(NodeHandle& state, std::string cid_hex, std::optional<std::string> post_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto cid = parse_cid(cid_hex);
    auto resolving = resolve_blob_data(*node, cid, std::move(post_id_hex));
    const auto bytes = co_await std::move(resolving);
    co_return util::base64_encode(bytes);
}

// Answers none in two cases: the post is stored and not public, or the blob store has no file for
// the cid. The window reads the file as it lies on disk, so an encrypted post's attachment has to
// come through get_blob instead.
asio::awaitable<std::optional<std::string>> get_blob_path(NodeHandle& state, std::string cid_hex,
                                                          std::optional<std::string> post_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto cid = parse_cid(cid_hex);
    if (post_id_hex) {
        if (const auto post_id = types::id_from_hex(*post_id_hex)) {
            bool encrypted = false;
            {
                // The connection is held for this block alone and goes back before the blob store
                // is asked for the path.
                auto borrowing = node->storage->get();
                auto db = co_await std::move(borrowing);
                try {
                    const auto stored = db->get_post_with_visibility(*post_id);
                    encrypted = stored && !stored->second.is_public();
                } catch (const std::exception&) {
                    encrypted = false;
                }
            }
            if (encrypted) co_return std::nullopt;
        }
    }
    const auto path = node->blob_store->file_path(cid);
    if (!path) co_return std::nullopt;
    co_return path_text(*path);
}

// What a finished save hands on. The bytes travel along so that the type check judges exactly what
// was written, without reading the file again; name is the cleaned one, not the requested one.
struct Saved {
    fs::path path;
    std::string name;
    crypto::Bytes bytes;
};

// Shared by both saving commands. cid_hex and filename are references, and an awaitable starts
// running only when awaited, so the caller must keep both strings alive until then; save_blob and
// save_and_open_blob hold them in their own frames. The bytes are resolved before the folder is
// touched, so a failed resolve leaves nothing on disk.
asio::awaitable<Saved> save(NodeHandle& state, BlockingPool& pool, const std::string& cid_hex,
                            std::optional<std::string> post_id_hex, const std::string& filename) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto cid = parse_cid(cid_hex);
    auto resolving = resolve_blob_data(*node, cid, std::move(post_id_hex));
    Saved saved;
    saved.bytes = co_await std::move(resolving);
    saved.name = sanitize_download_filename(filename);
    const fs::path dir = get_writable_download_dir();
    saved.path = dir / saved.name;
    // Disk work blocks, so it runs on the pool instead of the coroutine's thread. The task refers
    // to saved in this frame, which is why it must be awaited before the function returns.
    auto writing = pool.run([&saved, dir] {
        std::error_code ec;
        // A folder that already exists is no error: the call returns false and leaves ec clear, so
        // only ec is tested.
        fs::create_directories(dir, ec);
        if (ec) throw Error(ec.message());
        write_download(saved.path, saved.bytes);
        return true;
    });
    co_await std::move(writing);
    co_return saved;
}

// The answer is text for display: where the path holds invalid UTF-8 it differs from the real
// path. Code that needs the file must use saved.path, as the opening step does.
asio::awaitable<std::string> save_blob(NodeHandle& state, BlockingPool& pool, std::string cid_hex,
                                       std::optional<std::string> post_id_hex, std::string filename) {
    auto saving = save(state, pool, cid_hex, std::move(post_id_hex), filename);
    const auto saved = co_await std::move(saving);
    co_return path_text(saved.path);
}

asio::awaitable<std::string> save_and_open_blob(NodeHandle& state, BlockingPool& pool, std::string cid_hex,
                                                std::optional<std::string> post_id_hex, std::string filename) {
    auto saving = save(state, pool, cid_hex, std::move(post_id_hex), filename);
    const auto saved = co_await std::move(saving);
    const std::string text = path_text(saved.path);
    // Checked after the save, so a refusal leaves the file in place. The command then fails
    // although the save worked, and the message carries the path so the user can still find the
    // file.
    if (!may_open_automatically(saved.name, saved.bytes)) {
        throw Error("saved to " + text + "; this file type is not opened automatically");
    }
    // The task has its own copy of the path. A failed launch isn't reported by the platform route,
    // so the path is returned in that case too.
    auto opening = pool.run([path = saved.path] {
        open_with_default_application(path);
        return true;
    });
    co_await std::move(opening);
    co_return text;
}

// The commands sit in an unnamed namespace, so these constants, which take their addresses, are
// how code elsewhere gets to them. A new command needs its own line here.
const Linked bound_get_blob("get_blob", &get_blob);
const Linked bound_get_blob_path("get_blob_path", &get_blob_path);
const Linked bound_save_blob("save_blob", &save_blob);
const Linked bound_save_and_open_blob("save_and_open_blob", &save_and_open_blob);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts

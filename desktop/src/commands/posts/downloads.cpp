/*
 * Puts attachment bytes on disk and hands saved files to the desktop. A caller takes the folder,
 * cleans the requested name and joins the two, then writes with plain POSIX calls, whose open
 * flags can refuse a link at the target. Opening is a separate step that does no check itself, so
 * the type test has to come before it. The folder and the opener can both be replaced through one
 * process-wide record, read again on each call.
 */
#include "commands/posts/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <gio/gio.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::commands::posts {

namespace fs = std::filesystem;

namespace {

struct Overrides {
    // Guards both fields below. Readers copy a value out under the lock and use it after the lock
    // is gone.
    std::mutex mutex;
    std::optional<fs::path> dir;
    std::function<void(const fs::path&)> opener;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

// Reads errno at once, before anything else can change it. In write_download the exception is
// built before unwinding closes the file, so close() can't spoil the message.
[[noreturn]] void fail_with_errno() { throw Error(std::error_code(errno, std::system_category()).message()); }

}  // namespace

fs::path get_writable_download_dir() {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().dir) return *overrides().dir;
    }
    // GLib owns the returned string, so it isn't freed here. Null (no such folder configured) and
    // empty both fall through to HOME.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Downloads";
    return "/tmp";
}

std::string sanitize_download_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, because a negative char would pass the c < 0x20 test and each byte of a
        // non-ASCII letter would be dropped.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c == 0) {
            out.push_back('_');
        } else if (c < 0x20 || c == 0x7f) {
            continue;
        } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            ++i;  // U+0080-U+009F in UTF-8
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void write_download(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // No link followed at the target (the folder may be the shared "/tmp"),
    // and no wait on a pipe planted there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) fail_with_errno();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The mode given to open() applies only to a new file and is cut by the umask: 077 would leave
    // 0600. This sets 0644 in both cases.
    if (::fchmod(fd, 0644) != 0) fail_with_errno();
    std::size_t done = 0;
    // write() may take only part: after 4 of 10 bytes the next call starts at offset 4 with 6
    // left. With no bytes the loop is skipped and the file stays empty.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_with_errno();
        }
        done += static_cast<std::size_t>(n);
    }
}

namespace {

bool safe_type(const gchar* type) {
    const bool launcher = g_content_type_is_a(type, "application/x-desktop");
    // GLib counts plain text among the types that can be executable, hence the exception; without
    // it no text file would open.
    const bool runnable = g_content_type_can_be_executable(type) && !g_content_type_equals(type, "text/plain");
    return !launcher && !runnable;
}

}  // namespace

bool may_open_automatically(const std::string& name, std::span<const std::uint8_t> bytes) {
    // A name wins over the bytes in GLib's guess, and a harmless name would
    // hide a launcher or a program: the bytes alone must be safe as well.
    gboolean uncertain = FALSE;
    gchar* by_both = g_content_type_guess(name.c_str(), bytes.data(), bytes.size(), &uncertain);
    gchar* by_bytes = g_content_type_guess(nullptr, bytes.data(), bytes.size(), &uncertain);
    const bool safe = safe_type(by_both) && safe_type(by_bytes);
    g_free(by_both);
    g_free(by_bytes);
    return safe;
}

void open_with_default_application(const fs::path& path) {
    std::function<void(const fs::path&)> opener;
    {
        std::lock_guard lock(overrides().mutex);
        // Copied under the lock but called outside it, so an opener that sets another opener
        // doesn't deadlock on this non-recursive mutex.
        opener = overrides().opener;
    }
    if (opener) {
        opener(path);
        return;
    }
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    if (error) g_error_free(error);
    g_free(uri);
    g_object_unref(file);
}

std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

void set_download_dir_for_tests(std::optional<fs::path> dir) {
    std::lock_guard lock(overrides().mutex);
    overrides().dir = std::move(dir);
}

void set_file_opener_for_tests(std::function<void(const fs::path&)> opener) {
    std::lock_guard lock(overrides().mutex);
    overrides().opener = std::move(opener);
}

}  // namespace nimbrel::desktop::commands::posts

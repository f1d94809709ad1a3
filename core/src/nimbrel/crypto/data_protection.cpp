// Sealing of key material at rest under a per-user key kept in a 0600 file.
#include "nimbrel/crypto/data_protection.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::crypto {

namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'D', 'P', '1'};
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 4 + 24 + 16 = 44 bytes, the size of a sealed empty value. A 32-byte seed seals to 76 bytes.
constexpr std::size_t kOverhead = sizeof kMagic + kNonce + kTag;
constexpr const char* kKeyFile = "data-protection.key";

std::string os_error(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Reads a key file that must hold exactly 32 bytes. False when it does not exist.
bool read_key(const std::filesystem::path& path, std::uint8_t out[32]) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as "no key yet". Any other failure, such as denied
        // permission, throws, so key() does not go on to create a key where one may exist.
        if (errno == ENOENT) return false;
        throw Error(os_error("cannot open data protection key", path));
    }
    // One byte more than a key, so an overlong file is noticed: its 33rd byte makes the total 33,
    // not 32.
    std::uint8_t buf[33];
    ssize_t total = 0;
    // A read may deliver fewer bytes than asked or be interrupted by a signal, so it repeats until
    // the buffer is full or the file ends.
    while (total < 33) {
        ssize_t n = ::read(fd, buf + total, sizeof buf - static_cast<std::size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw Error(os_error("cannot read data protection key", path));
        }
        if (n == 0) break;
        total += n;
    }
    ::close(fd);
    if (total != 32) {
        sodium_memzero(buf, sizeof buf);
        // Never replace it: every value sealed under the old key would be lost.
        throw Error("data protection key is damaged: " + path.string());
    }
    // The caller's buffer is written only after the length check, so a failed read leaves it
    // untouched.
    std::memcpy(out, buf, 32);
    sodium_memzero(buf, sizeof buf);
    return true;
}

// Missing parents get the default mode and only the last folder is made with 0700. A folder that
// already exists, perhaps just made by another process, is accepted with the mode it has.
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) throw Error("cannot create folder " + folder.string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error(os_error("cannot create folder", folder));
    }
}

// Writes a fresh key beside the final name and links it into place, so that two
// processes racing to create the key end up sharing one.
void create_key(const std::filesystem::path& path, std::uint8_t out[32]) {
    make_private_folder(path.parent_path());
    std::uint8_t fresh[32];
    randombytes_buf(fresh, sizeof fresh);
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    // Process id and random number keep concurrent creators apart, and O_EXCL refuses a name
    // already taken.
    auto tmp = path;
    tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(os_error("cannot create data protection key", tmp));
    const std::uint8_t* p = fresh;
    std::size_t left = sizeof fresh;
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = false; break; }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the final name exists; otherwise a crash could leave an
    // empty or short key file, which read_key rejects for good.
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        sodium_memzero(fresh, sizeof fresh);
        throw Error(os_error("cannot write data protection key", tmp));
    }
    // Unlike a rename, link fails when the name exists, so it cannot replace a key that already
    // has values sealed under it.
    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved because the unlink below may change errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        sodium_memzero(fresh, sizeof fresh);
        // Another process won the race: its key is read and used, and the fresh one is dropped.
        if (link_errno == EEXIST && read_key(path, out)) return;
        errno = link_errno;
        throw Error(os_error("cannot install data protection key", path));
    }
    // Syncing the folder makes the new name itself durable. If the folder cannot be opened, the
    // key is still used.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    std::memcpy(out, fresh, 32);
    sodium_memzero(fresh, sizeof fresh);
    util::logger("crypto")->info("Created data protection key");
}

}  // namespace

std::filesystem::path DataProtection::default_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value is ignored and HOME is tried, so the key's place does not
    // depend on the working directory.
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "nimbrel";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') throw Error("no home folder for the data protection key");
    return std::filesystem::path(home) / ".config" / "nimbrel";
}

std::shared_ptr<DataProtection> DataProtection::for_current_user() {
    return in_folder(default_folder());
}

// Touches no file: the key is read or created at the first seal or at the first unseal that needs
// it. The constructor is private, which rules out std::make_shared.
std::shared_ptr<DataProtection> DataProtection::in_folder(std::filesystem::path folder) {
    require_sodium();
    return std::shared_ptr<DataProtection>(new DataProtection(std::move(folder) / kKeyFile));
}

DataProtection::DataProtection(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

DataProtection::~DataProtection() { sodium_memzero(key_, sizeof key_); }

// The lock covers the loading only. Once loaded, the key stays unchanged until destruction, so the
// returned pointer may be used without the lock. If loading throws, loaded_ stays false and the
// next call tries again.
const std::uint8_t* DataProtection::key() {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
        if (!read_key(key_path_, key_)) create_key(key_path_, key_);
        loaded_ = true;
    }
    return key_;
}

bool DataProtection::looks_sealed(std::span<const std::uint8_t> value) {
    return value.size() >= kOverhead && std::memcmp(value.data(), kMagic, sizeof kMagic) == 0;
}

std::vector<std::uint8_t> DataProtection::seal(std::span<const std::uint8_t> plain,
                                               std::string_view purpose) {
    const std::uint8_t* k = key();
    std::vector<std::uint8_t> out(kOverhead + plain.size());
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::uint8_t* nonce = out.data() + sizeof kMagic;
    // A new random nonce for each value, so sealing the same bytes twice gives different results.
    // It is stored in the clear because unseal needs it.
    randombytes_buf(nonce, kNonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonce, &written, plain.data(), plain.size(),
        reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), nullptr, nonce, k);
    // The written count includes the tag: for a 32-byte seed it is 48, and 4 + 24 + 48 = 76.
    out.resize(sizeof kMagic + kNonce + static_cast<std::size_t>(written));
    return out;
}

std::vector<std::uint8_t> DataProtection::unseal(std::span<const std::uint8_t> sealed,
                                                 std::string_view purpose) {
    // Must come before the arithmetic below: with at least 44 bytes, cipher_len is at least 16 and
    // taking off the tag cannot wrap around. It also rejects foreign values before a key file is
    // looked for or created.
    if (!looks_sealed(sealed)) throw Error("sealed value does not open");
    const std::uint8_t* k = key();
    const std::uint8_t* nonce = sealed.data() + sizeof kMagic;
    const std::uint8_t* cipher = nonce + kNonce;
    std::size_t cipher_len = sealed.size() - sizeof kMagic - kNonce;
    std::vector<std::uint8_t> out(cipher_len - kTag);
    unsigned long long written = 0;
    // The tag is checked over ciphertext and purpose together, so the purpose must match the one
    // given to seal byte for byte.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &written, nullptr, cipher, cipher_len,
            reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), nonce, k) != 0) {
        throw Error("sealed value does not open");
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace nimbrel::crypto

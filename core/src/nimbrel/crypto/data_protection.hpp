// Per-user protection of key material at rest (seeds of circle groups and of
// posting personas). On Linux the secret is a 32-byte key in a 0600 file in the
// user's configuration folder; values are sealed with XChaCha20-Poly1305.
// A sealed value is never 32 bytes long, so callers can tell it from a plain
// seed written before sealing existed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace nimbrel::crypto {

class DataProtection {
public:
    // The user's own key, in $XDG_CONFIG_HOME/nimbrel (or ~/.config/nimbrel).
    static std::shared_ptr<DataProtection> for_current_user();

    // The key file "data-protection.key" in the given folder (tests inject a
    // temporary folder). The folder is created with mode 0700 when missing; the
    // key is created on first use, atomically, with mode 0600.
    static std::shared_ptr<DataProtection> in_folder(std::filesystem::path folder);

    // The folder for_current_user() uses.
    static std::filesystem::path default_folder();

    // Layout: magic "NDP1", 24-byte nonce, ciphertext, 16-byte tag. The purpose
    // text is bound as associated data, so a value sealed for one purpose does
    // not open as another.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, std::string_view purpose);

    // Fails with "sealed value does not open" when the value is not one of ours,
    // was sealed under another key or purpose, or was altered.
    std::vector<std::uint8_t> unseal(std::span<const std::uint8_t> sealed, std::string_view purpose);

    // True when the bytes carry the sealed layout's magic and minimum length.
    static bool looks_sealed(std::span<const std::uint8_t> value);

    const std::filesystem::path& key_path() const { return key_path_; }

    ~DataProtection();
    DataProtection(const DataProtection&) = delete;
    DataProtection& operator=(const DataProtection&) = delete;

private:
    explicit DataProtection(std::filesystem::path key_path);
    const std::uint8_t* key();  // loads or creates the key on first use

    std::filesystem::path key_path_;
    std::mutex mutex_;
    std::uint8_t key_[32] = {};
    bool loaded_ = false;
};

}  // namespace nimbrel::crypto

// Settings rows: one per key, the latest value wins.
#include "nimbrel/storage/settings.hpp"

namespace nimbrel::storage {

// The key is the table's primary key, so at most one row can match. A value stored as empty text
// comes back as an empty string, which differs from nothing.
std::optional<std::string> SettingsStore::get_setting(std::string_view key) {
    auto st = db_.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// A single upsert statement, so callers need not check for the key first, and a failure leaves the
// previous value in place.
void SettingsStore::set_setting(std::string_view key, std::string_view value) {
    auto st = db_.prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, value);
    st.exec();
}

}  // namespace nimbrel::storage

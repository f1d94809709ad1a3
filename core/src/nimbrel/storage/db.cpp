// One SQLite connection: statement cache, strict column readers, transactions.
#include "nimbrel/storage/db.hpp"

#include <algorithm>
#include <chrono>

#include <sqlite3.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/text_checks.hpp"

namespace nimbrel::storage {

std::uint64_t system_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Without the clamp, a clock one millisecond before the epoch would turn -1 into
    // 18446744073709551615, a time later than any other.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A count of 3 starting at 2 gives "?2,?3,?4"; a count of 0 gives an empty string. Callers must
// bind their values from the same first number.
std::string numbered_placeholders(std::size_t count, int first) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += '?';
        out += std::to_string(first + static_cast<int>(i));
    }
    return out;
}

// ---- Stmt ----------------------------------------------------------------

Stmt::Stmt(Db* db, SQLite::Statement* statement, std::unique_ptr<SQLite::Statement> owned,
           bool* in_use, sqlite3_stmt* raw)
    : db_(db), st_(statement), owned_(std::move(owned)), in_use_(in_use), raw_(raw) {}

// Clearing both pointers disarms the source's destructor. Otherwise it would reset the statement
// and mark the cache entry free while the new Stmt still uses it.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), st_(other.st_), owned_(std::move(other.owned_)), in_use_(other.in_use_), raw_(other.raw_) {
    other.st_ = nullptr;
    other.in_use_ = nullptr;
}

// The flag is cleared last, so the cache entry becomes available only after the reset and the
// clearing of its bindings; the next borrower would otherwise inherit old parameters. A private
// copy has no flag and is destroyed with owned_ after this body.
Stmt::~Stmt() {
    if (!st_) return;
    st_->tryReset();
    try {
        st_->clearBindings();
    } catch (...) {
    }
    if (in_use_) *in_use_ = false;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
    sqlite_call([&] { st_->bind(index, static_cast<int64_t>(value)); });
    return *this;
}

// The bits survive the round trip through u64(), but SQL compares the signed value: 2^64 - 1 is
// stored as -1 and sorts below 0. Order and comparisons in queries hold for values below 2^63.
Stmt& Stmt::bind(int index, std::uint64_t value) {
    return bind(index, static_cast<std::int64_t>(value));
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT copy: the view may not outlive the call.
    sqlite_call([&] { st_->bind(index, std::string(text)); });
    return *this;
}

Stmt& Stmt::bind(int index, std::span<const std::uint8_t> bytes) {
    // A null pointer would bind NULL; an empty value must stay an empty BLOB.
    static const std::uint8_t kEmpty = 0;
    const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
    sqlite_call([&] { st_->bind(index, data, static_cast<int>(bytes.size())); });
    return *this;
}

Stmt& Stmt::bind(int index, std::nullopt_t) {
    sqlite_call([&] { st_->bind(index); });
    return *this;
}

bool Stmt::step() {
    return sqlite_call([&] { return st_->executeStep(); });
}

// Rows the statement yields are discarded. The count belongs to the connection's latest INSERT,
// UPDATE or DELETE, so after a BEGIN or a SELECT it is left over from an earlier statement and
// means nothing.
int Stmt::exec() {
    sqlite_call([&] {
        while (st_->executeStep()) {
        }
    });
    return db_->changes();
}

int Stmt::type(int col) const {
    return sqlite_call([&] { return st_->getColumn(col).getType(); });
}

bool Stmt::is_null(int col) const { return type(col) == SQLITE_NULL; }

// The names are indexed by SQLite's type codes, 1 for integer to 5 for null. Reading a text
// timestamp_ms at column 3 as an integer gives "Invalid column type Text at index: 3, name:
// timestamp_ms".
void Stmt::type_error(int col) const {
    static const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
    int t = type(col);
    const char* name = (t >= 1 && t <= 5) ? kNames[t] : kNames[0];
    const char* column = sqlite_call([&] { return st_->getColumnName(col); });
    throw Error(std::string("Invalid column type ") + name + " at index: " + std::to_string(col) +
                ", name: " + (column ? column : ""));
}

std::int64_t Stmt::int64(int col) const {
    return sqlite_call([&]() -> std::int64_t {
        auto c = st_->getColumn(col);
        // The check must come before the read, because SQLite converts silently: the text "12abc"
        // would come back as 12.
        if (c.getType() != SQLITE_INTEGER) type_error(col);
        return c.getInt64();
    });
}

std::string Stmt::text(int col) const {
    return sqlite_call([&]() -> std::string {
        auto c = st_->getColumn(col);
        if (c.getType() != SQLITE_TEXT) type_error(col);
        const char* p = c.getText();
        // The length comes from SQLite and not from a terminator, so text with embedded NUL
        // characters is kept whole.
        std::string out(p, static_cast<std::size_t>(c.getBytes()));
        // SQLite stores whatever bytes were bound as TEXT; a damaged or foreign
        // file must not hand records text that is not UTF-8.
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
        // Pure ASCII is valid UTF-8 already, so the full check runs only when some byte is 0x80 or
        // above.
        const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
        if (!ascii && crypto::utf8_fault(bytes)) {
            const char* column = st_->getColumnName(col);
            throw Error("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + (column ? column : ""));
        }
        return out;
    });
}

// The span points into SQLite's own memory, so it also ends when the Stmt is released, not only at
// the next step. Use blob() for bytes that must live longer.
std::span<const std::uint8_t> Stmt::blob_view(int col) const {
    return sqlite_call([&]() -> std::span<const std::uint8_t> {
        auto c = st_->getColumn(col);
        if (c.getType() != SQLITE_BLOB) type_error(col);
        auto* p = static_cast<const std::uint8_t*>(c.getBlob());
        return {p, static_cast<std::size_t>(c.getBytes())};
    });
}

std::vector<std::uint8_t> Stmt::blob(int col) const {
    auto view = blob_view(col);
    return {view.begin(), view.end()};
}

// Only NULL becomes an empty optional. A value of another wrong type still fails in the strict
// reader, here and in the two readers below.
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::vector<std::uint8_t>> Stmt::opt_blob(int col) const {
    if (is_null(col)) return std::nullopt;
    return blob(col);
}

// ---- Db ------------------------------------------------------------------

namespace {

// The statement just prepared: the newest statement heads the connection's
// list; its text confirms it is ours. Null should that ever differ.
sqlite3_stmt* newest_statement(sqlite3* handle, std::string_view sql) {
    sqlite3_stmt* newest = sqlite3_next_stmt(handle, nullptr);
    const char* text = newest ? sqlite3_sql(newest) : nullptr;
    return text && std::string_view(text) == sql ? newest : nullptr;
}

// SQLite's measure of a statement's memory; without the statement, a
// generous estimate from the text's length stands in.
std::size_t statement_bytes(sqlite3_stmt* statement, std::string_view sql) {
    if (statement) return static_cast<std::size_t>(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_MEMUSED, 0));
    return sql.size() * 64;
}

SQLite::Database open_database(const std::string& path) {
    // SQLite takes the path as a C string and would stop at the NUL, opening a different file from
    // the one named.
    if (path.find('\0') != std::string::npos) {
        throw Error("path contains a NUL character: " + path.substr(0, path.find('\0')));
    }
    // No-mutex mode leaves locking to the callers: the connection and its statements may be used
    // by one thread at a time.
    return sqlite_call([&] {
        SQLite::Database db(path,
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI |
                                SQLite::OPEN_NOMUTEX,
                            5000);
        sqlite3_extended_result_codes(db.getHandle(), 1);
        return db;
    });
}
}  // namespace

// Both pointers may be empty: a missing clock is replaced by system_now_ms here, a missing
// protection is looked up at the first call of data_protection().
Db::Db(const std::string& path, std::shared_ptr<crypto::DataProtection> protection, ClockFn clock)
    : db_(open_database(path)),
      protection_(std::move(protection)),
      clock_(clock ? std::move(clock) : ClockFn(system_now_ms)) {}

Db::~Db() {
    // Statements must be finalised before the connection closes.
    cache_.clear();
    recent_.clear();
}

// The result either borrows the cached statement or owns a private one, when the text is too large
// to cache or its cached copy is in use. Callers see no difference, since the Stmt's destructor
// handles both.
Stmt Db::prepare(std::string_view sql) {
    auto make = [&] { return sqlite_call([&] { return std::make_unique<SQLite::Statement>(db_, std::string(sql)); }); };
    auto uncached = [&](std::unique_ptr<SQLite::Statement> own, sqlite3_stmt* raw) {
        // The pointer is taken before the move empties own.
        auto* statement = own.get();
        return Stmt(this, statement, std::move(own), nullptr, raw);
    };
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        auto statement = make();
        // This must directly follow make(): another prepare in between would put a different
        // statement at the head of the connection's list.
        sqlite3_stmt* raw = newest_statement(db_.getHandle(), sql);
        const std::size_t bytes = statement_bytes(raw, sql);
        if (bytes > kMaxCachedStatementBytes) return uncached(std::move(statement), raw);
        recent_.emplace_front(sql);
        it = cache_.emplace(recent_.front(), Cached{std::move(statement), false, bytes, recent_.begin(), raw}).first;
        cached_bytes_ += bytes;
    } else {
        // Splicing moves the node without invalidating the iterator stored in the cache entry.
        recent_.splice(recent_.begin(), recent_, it->second.recent);
    }
    // The same text is already open further up the stack: use a private copy.
    if (it->second.in_use) {
        auto statement = make();
        sqlite3_stmt* raw = newest_statement(db_.getHandle(), sql);
        return uncached(std::move(statement), raw);
    }
    // Marked before trim_cache runs, so that the statement being handed out cannot be evicted. The
    // Stmt may keep pointers into the entry because an unordered_map does not move its elements
    // when it grows.
    it->second.in_use = true;
    Stmt out(this, it->second.statement.get(), nullptr, &it->second.in_use, it->second.raw);
    trim_cache();
    return out;
}

// Walks from the oldest entry to the newest and may end above the bounds if the remaining entries
// are in use. The byte bound is 4194304, exactly 64 statements of the largest cacheable size,
// 65536; one more starts the eviction.
void Db::trim_cache() {
    auto pos = recent_.end();
    while ((cache_.size() > kMaxCachedStatements || cached_bytes_ > kMaxCachedBytes) && pos != recent_.begin()) {
        --pos;
        auto it = cache_.find(*pos);
        if (it->second.in_use) continue;  // a borrowed statement must outlive its Stmt
        cached_bytes_ -= it->second.bytes;
        cache_.erase(it);
        // erase returns the entry after the removed one, so the next decrement lands on the next
        // more recent entry.
        pos = recent_.erase(pos);
    }
}

void Db::exec(std::string_view sql) {
    sqlite_call([&] { db_.exec(std::string(sql)); });
}

int Db::changes() const { return sqlite3_changes(db_.getHandle()); }

// SQLite turns autocommit off while a transaction is open, so this also sees one begun through
// exec() and not through Txn.
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

crypto::DataProtection& Db::data_protection() {
    if (!protection_) protection_ = crypto::DataProtection::for_current_user();
    return *protection_;
}

// Inside an open transaction the first savepoint is nimbrel_sp1 and one nested in it nimbrel_sp2.
// The depth rises only after SAVEPOINT has succeeded, so a failure here leaves the count right, as
// the destructor of a half-built Txn does not run.
Db::Txn::Txn(Db& db) : db_(db), savepoint_(db.in_transaction()) {
    if (savepoint_) {
        db_.prepare("SAVEPOINT nimbrel_sp" + std::to_string(db_.savepoint_depth_ + 1)).exec();
        ++db_.savepoint_depth_;
    } else {
        // IMMEDIATE takes the write lock up front, so the busy timeout applies
        // instead of a deadlock error on a later lock upgrade.
        db_.prepare("BEGIN IMMEDIATE").exec();
    }
}

// If RELEASE or COMMIT throws, done_ stays false and the depth is unchanged, so the destructor
// still finds the right savepoint or transaction to roll back.
void Db::Txn::commit() {
    if (savepoint_) {
        db_.prepare("RELEASE nimbrel_sp" + std::to_string(db_.savepoint_depth_)).exec();
        --db_.savepoint_depth_;
    } else {
        db_.prepare("COMMIT").exec();
    }
    done_ = true;
}

Db::Txn::~Txn() {
    if (done_) return;
    if (savepoint_) {
        // The name is built before the depth drops, so it matches the savepoint this Txn opened.
        auto name = "nimbrel_sp" + std::to_string(db_.savepoint_depth_);
        --db_.savepoint_depth_;
        // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it
        // removes it, and the outer transaction goes on. tryExec returns an error code where exec
        // would throw, which a destructor running during an exception could not allow.
        db_.db_.tryExec("ROLLBACK TO " + name);
        db_.db_.tryExec("RELEASE " + name);
    } else if (db_.in_transaction()) {
        // Reached only if the transaction is still open, since SQLite ends it by itself on some
        // errors.
        db_.db_.tryExec("ROLLBACK");
    }
}

}  // namespace nimbrel::storage

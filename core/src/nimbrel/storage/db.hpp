// One SQLite connection of an identity database, with a cache of prepared
// statements, strict column readers, and the transaction helper every table area
// uses. Values only ever reach SQL as bound parameters; every SQLite failure
// leaves here as nimbrel::Error carrying the database's own message.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::crypto {
class DataProtection;
}

namespace nimbrel::storage {

class Db;

// Milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
using ClockFn = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

// A prepared statement borrowed from the connection's cache. Parameters are
// numbered from 1 as in the SQL ("?1"); columns from 0. Releasing it resets the
// statement and clears its bindings.
class Stmt {
public:
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::uint64_t value);  // stored as its signed reinterpretation
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, std::span<const std::uint8_t> bytes);  // a BLOB, also when empty
    Stmt& bind(int index, const std::vector<std::uint8_t>& bytes) {
        return bind(index, std::span<const std::uint8_t>(bytes));
    }
    template <std::size_t N>
    Stmt& bind(int index, const std::array<std::uint8_t, N>& bytes) {
        return bind(index, std::span<const std::uint8_t>(bytes));
    }
    // Id types of the records: anything exposing contiguous bytes through data()/size().
    template <class T>
        requires requires(const T& t) {
            { t.bytes() } -> std::convertible_to<std::span<const std::uint8_t>>;
        }
    Stmt& bind(int index, const T& id) {
        return bind(index, std::span<const std::uint8_t>(id.bytes()));
    }
    Stmt& bind(int index, std::nullopt_t);
    template <class T>
    Stmt& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, std::nullopt);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <class... Args>
    Stmt& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row; false at the end.
    bool step();
    // Runs the statement to its end and returns the number of rows it changed.
    int exec();

    // Strict readers: the column must hold the named storage class, else the read
    // fails with "Invalid column type <Type> at index: <i>, name: <column>". Text
    // must be valid UTF-8, else "Invalid UTF-8 text at index: <i>, name: <column>".
    int type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL, SQLITE_FLOAT
    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(int64(col)); }
    std::string text(int col) const;
    std::vector<std::uint8_t> blob(int col) const;
    std::span<const std::uint8_t> blob_view(int col) const;  // valid until the next step
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::vector<std::uint8_t>> opt_blob(int col) const;

    // The statement itself, for a hot loop that reads columns through the C
    // API; it must check each column's type as the strict readers do (and may
    // call them to fail with their message). Null when it is not known: the
    // loop then reads through the strict readers.
    sqlite3_stmt* handle() const { return raw_; }

private:
    friend class Db;
    Stmt(Db* db, SQLite::Statement* statement, std::unique_ptr<SQLite::Statement> owned,
         bool* in_use, sqlite3_stmt* raw);
    [[noreturn]] void type_error(int col) const;

    Db* db_;
    SQLite::Statement* st_;
    std::unique_ptr<SQLite::Statement> owned_;  // set when the cached copy was busy
    bool* in_use_;
    sqlite3_stmt* raw_;
};

class Db {
public:
    // Opens read-write (created when missing), URI names allowed, no-mutex mode,
    // extended result codes, busy timeout 5000 ms.
    Db(const std::string& path, std::shared_ptr<crypto::DataProtection> protection, ClockFn clock);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // A statement for this SQL text, prepared once per connection while it
    // stays among the recently used; a very large one is prepared for each use.
    Stmt prepare(std::string_view sql);
    static constexpr std::size_t kMaxCachedStatements = 256;
    static constexpr std::size_t kMaxCachedBytes = std::size_t{4} << 20;
    static constexpr std::size_t kMaxCachedStatementBytes = std::size_t{64} << 10;
    std::size_t cached_statements() const { return cache_.size(); }
    std::size_t cached_statement_bytes() const { return cached_bytes_; }
    // Runs a batch of statements without parameters.
    void exec(std::string_view sql);
    // Rows changed by the latest statement.
    int changes() const;
    bool in_transaction() const;

    // Runs fn inside one transaction: BEGIN IMMEDIATE ... COMMIT, or a savepoint when
    // a transaction is already open. An exception rolls back everything fn wrote
    // and propagates.
    template <class F>
    decltype(auto) transaction(F&& fn) {
        Txn txn(*this);
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            txn.commit();
        } else {
            decltype(auto) result = fn();
            txn.commit();
            return result;
        }
    }

    std::uint64_t now_ms() const { return clock_(); }
    void set_clock(ClockFn clock) { clock_ = std::move(clock); }
    crypto::DataProtection& data_protection();

    SQLite::Database& sqlite() { return db_; }

private:
    friend class Stmt;
    class Txn {
    public:
        explicit Txn(Db& db);
        ~Txn();
        void commit();

    private:
        Db& db_;
        bool savepoint_;
        bool done_ = false;
    };

    struct Cached {
        std::unique_ptr<SQLite::Statement> statement;
        bool in_use = false;
        std::size_t bytes = 0;
        std::list<std::string>::iterator recent;  // its place in recent_
        sqlite3_stmt* raw = nullptr;
    };
    // Drops the least recently used statements not in use until the cache is
    // within its bounds again.
    void trim_cache();

    SQLite::Database db_;
    std::shared_ptr<crypto::DataProtection> protection_;
    ClockFn clock_;
    // Bounded by count and by SQLite's own measure of each statement's memory:
    // IN lists of every length would otherwise each keep a statement forever.
    std::unordered_map<std::string, Cached> cache_;
    std::list<std::string> recent_;  // most recently used first
    std::size_t cached_bytes_ = 0;
    int savepoint_depth_ = 0;
};

// Runs a SQLiteCpp call, turning its exception into nimbrel::Error.
template <class F>
decltype(auto) sqlite_call(F&& fn) {
    try {
        return fn();
    } catch (const SQLite::Exception& e) {
        throw Error(e.what());
    }
}

// "?1,?2,...,?n" starting at ?first, for IN lists.
std::string numbered_placeholders(std::size_t count, int first = 1);

}  // namespace nimbrel::storage

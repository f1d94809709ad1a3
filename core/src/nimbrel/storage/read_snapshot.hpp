// A read snapshot over one connection: the statements run while it lives
// read one state of the database and take the file's read locks once
// between them instead of once each (BEGIN DEFERRED ... COMMIT). Inside a
// transaction that is already open it does nothing of its own. It is meant
// for reads; an exception ends it and propagates.
#pragma once

#include <type_traits>
#include <utility>

#include "nimbrel/storage/db.hpp"

namespace nimbrel::storage {

class ReadSnapshot {
public:
    explicit ReadSnapshot(Db& db) : db_(db), own_(!db.in_transaction()) {
        if (own_) db_.prepare("BEGIN DEFERRED").exec();
    }
    ~ReadSnapshot() {
        if (own_ && db_.in_transaction()) db_.sqlite().tryExec("ROLLBACK");
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    void end() {
        if (!own_) return;
        if (db_.in_transaction()) db_.prepare("COMMIT").exec();
        own_ = false;  // a failed COMMIT is rolled back as the snapshot goes
    }

private:
    Db& db_;
    bool own_;
};

// Runs fn inside a read snapshot and answers what fn answers.
template <class F>
decltype(auto) in_read_snapshot(Db& db, F&& fn) {
    ReadSnapshot snapshot(db);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        snapshot.end();
    } else {
        decltype(auto) result = fn();
        snapshot.end();
        return result;
    }
}

}  // namespace nimbrel::storage

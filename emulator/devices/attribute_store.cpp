/*
 * Keeps attributes in one SQLite table and, for names declared as indexed, a second copy of each
 * value in index_entries, which find searches. Each public operation checks the name and then
 * calls ready, which opens the database and prepares the queries once. set and remove change both
 * tables inside one transaction, from start to finish, so the copy cannot part from the attribute
 * halfway. The prepared statements are shared by all calls, and a use object resets each one after
 * its turn.
 */
#include "devices/attribute_store.h"

#include <filesystem>
#include <system_error>

namespace tyxemu {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;  // another tyxemu on the same root

// Run at every opening, so each statement must leave existing tables alone. The primary keys are
// what the ON CONFLICT clauses below rely on: one value per object and name.
// index_entries_by_value starts with name and value, the two columns that find matches.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS attributes(
    object_id INTEGER NOT NULL, name BLOB NOT NULL, value BLOB NOT NULL,
    PRIMARY KEY (object_id, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS indexes(name BLOB PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS index_entries(
    name BLOB NOT NULL, object_id INTEGER NOT NULL, value BLOB NOT NULL,
    PRIMARY KEY (name, object_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS index_entries_by_value ON index_entries(name, value, object_id);
)sql";

using statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Binds bytes as a BLOB; an empty one stays a BLOB of length 0, never NULL.
void bind_bytes(sqlite3_stmt* s, int index, std::string_view bytes) {
    // The data pointer of an empty view may be null, which sqlite3_bind_blob would bind as NULL,
    // and the NOT NULL columns refuse that.
    if (bytes.empty()) {
        sqlite3_bind_zeroblob(s, index, 0);
    } else {
        sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
}

// Object ids are unsigned 64-bit; SQLite keeps them as signed 64-bit.
void bind_object(sqlite3_stmt* s, int index, uint64_t object_id) {
    // The cast keeps the bits: 2^64 - 1 is stored as -1, and find casts it back.
    sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(object_id));
}

// Resets a statement whatever way its use ends.
class use {
public:
    explicit use(const statement& s) : s_(s.get()) {}
    ~use() {
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // call depends on this.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    use(const use&) = delete;
    use& operator=(const use&) = delete;
    sqlite3_stmt* operator*() const { return s_; }

private:
    sqlite3_stmt* s_;
};

bool valid_name(std::string_view name) { return !name.empty() && name.size() <= MAX_ATTR_NAME; }

}  // namespace

// Each member finalizes its own query. The type is complete only in this source file, which is why
// the store's destructor is defined here too.
struct attribute_store::statements {
    statement begin{nullptr, sqlite3_finalize};
    statement commit{nullptr, sqlite3_finalize};
    statement rollback{nullptr, sqlite3_finalize};
    statement put{nullptr, sqlite3_finalize};
    statement put_entry{nullptr, sqlite3_finalize};
    statement get{nullptr, sqlite3_finalize};
    statement drop{nullptr, sqlite3_finalize};
    statement drop_entry{nullptr, sqlite3_finalize};
    statement is_indexed{nullptr, sqlite3_finalize};
    statement declare{nullptr, sqlite3_finalize};
    statement find{nullptr, sqlite3_finalize};
};

std::optional<std::string> default_attribute_database(const std::string& root) {
    std::error_code error;
    // Links are resolved, so different paths to one root lead to the same database; the last parts
    // of the path need not exist yet.
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(root), error);
    if (error) return std::nullopt;
    // A trailing slash has to go, or the suffix would name a file inside the root: "/srv/root/"
    // gives "/srv/root.attrs.sqlite".
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") return std::nullopt;
    return text + ".attrs.sqlite";
}

attribute_store::attribute_store(std::string database_path) : path_(std::move(database_path)) {}

// Members go in reverse order of declaration, so sql_ finalizes its queries before db_ closes;
// sqlite3_close refuses a connection that still has some.
attribute_store::~attribute_store() = default;

// True means that every statement is prepared, so the methods below use sql_ unchecked. There is a
// single attempt: after a failure each later call returns false at once, and failure_ keeps the
// reason.
bool attribute_store::ready() {
    if (sql_) return true;
    if (tried_) return false;
    tried_ = true;
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands back a connection even when opening fails. It is owned from here on,
    // and its error text is read before the reset.
    db_.reset(raw);
    if (opened != SQLITE_OK) {
        failure_ = "cannot open the attribute database " + path_ + ": " +
                   (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
        db_.reset();
        return false;
    }
    // Set before the schema runs, since that may already meet another process's lock.
    sqlite3_busy_timeout(db_.get(), BUSY_TIMEOUT_MS);
    if (sqlite3_exec(db_.get(), SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
        failure_ = "cannot set up the attribute database " + path_ + ": " + sqlite3_errmsg(db_.get());
        db_.reset();
        return false;
    }
    auto sql = std::make_unique<statements>();
    auto prepare = [this](statement& s, const char* text) {
        sqlite3_stmt* raw_statement = nullptr;
        if (sqlite3_prepare_v3(db_.get(), text, -1, SQLITE_PREPARE_PERSISTENT, &raw_statement, nullptr) != SQLITE_OK) {
            if (failure_.empty()) failure_ = std::string("cannot prepare a query: ") + sqlite3_errmsg(db_.get());
            return false;
        }
        s.reset(raw_statement);
        return true;
    };
    // BEGIN IMMEDIATE takes the write lock at the start, so waiting for another writer happens
    // there and not between the two changes of a transaction. The tables must exist by now, or
    // preparing the queries would fail.
    bool ok = prepare(sql->begin, "BEGIN IMMEDIATE") && prepare(sql->commit, "COMMIT") &&
              prepare(sql->rollback, "ROLLBACK") &&
              prepare(sql->put,
                      "INSERT INTO attributes(object_id, name, value) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(object_id, name) DO UPDATE SET value = excluded.value") &&
              prepare(sql->put_entry,
                      "INSERT INTO index_entries(name, object_id, value) "
                      "VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(name, object_id) DO UPDATE SET value = excluded.value") &&
              prepare(sql->get, "SELECT value FROM attributes WHERE object_id = ?1 AND name = ?2") &&
              prepare(sql->drop, "DELETE FROM attributes WHERE object_id = ?1 AND name = ?2") &&
              prepare(sql->drop_entry, "DELETE FROM index_entries WHERE name = ?1 AND object_id = ?2") &&
              prepare(sql->is_indexed, "SELECT 1 FROM indexes WHERE name = ?1") &&
              prepare(sql->declare, "INSERT INTO indexes(name) VALUES (?1) ON CONFLICT(name) DO NOTHING") &&
              prepare(sql->find,
                      "SELECT object_id FROM index_entries WHERE name = ?1 AND value = ?2 "
                      "ORDER BY object_id < 0, object_id LIMIT ?3");  // unsigned order
    if (!ok) {
        db_.reset();
        return false;
    }
    sql_ = std::move(sql);
    return true;
}

// On false no transaction was opened, so callers return without finish. After true they must reach
// finish, because SQLite refuses a BEGIN inside an open transaction.
bool attribute_store::start() {
    use begin(sql_->begin);
    return sqlite3_step(*begin) == SQLITE_DONE;
}

// Commits what went well; anything else, a failed commit included, is undone.
bool attribute_store::finish(bool ok) {
    if (ok) {
        use commit(sql_->commit);
        if (sqlite3_step(*commit) == SQLITE_DONE) return true;
    }
    use rollback(sql_->rollback);
    // The result is ignored: SQLite may have rolled back by itself after an error, and then this
    // step merely fails.
    sqlite3_step(*rollback);
    return false;
}

bool attribute_store::indexed(std::string_view name) {
    use s(sql_->is_indexed);
    bind_bytes(*s, 1, name);
    return sqlite3_step(*s) == SQLITE_ROW;
}

bool attribute_store::set(uint64_t object_id, std::string_view name, std::string_view value) {
    if (!valid_name(name) || value.size() > MAX_ATTR_VALUE || !ready()) return false;
    if (!start()) return false;
    bool ok;
    {
        // The block ends the use of put, and so resets it, before finish commits.
        use put(sql_->put);
        bind_object(*put, 1, object_id);
        bind_bytes(*put, 2, name);
        bind_bytes(*put, 3, value);
        ok = sqlite3_step(*put) == SQLITE_DONE;
    }
    // Only a value set after the index was declared is found through it.
    if (ok && indexed(name)) {
        // Replaces the object's earlier entry: after "x" and then "y" are set on object 5, find
        // returns 5 for "y" and no longer for "x".
        use entry(sql_->put_entry);
        bind_bytes(*entry, 1, name);
        bind_object(*entry, 2, object_id);
        bind_bytes(*entry, 3, value);
        ok = sqlite3_step(*entry) == SQLITE_DONE;
    }
    return finish(ok);
}

std::optional<std::string> attribute_store::get(uint64_t object_id, std::string_view name) {
    if (!valid_name(name) || !ready()) return std::nullopt;
    use s(sql_->get);
    bind_object(*s, 1, object_id);
    bind_bytes(*s, 2, name);
    if (sqlite3_step(*s) != SQLITE_ROW) return std::nullopt;
    const void* bytes = sqlite3_column_blob(*s, 0);
    int size = sqlite3_column_bytes(*s, 0);
    // SQLite returns a null pointer for a blob of length 0. The empty string tells an empty value
    // from a missing attribute, which gives nothing.
    if (size <= 0) return std::string();
    // Copied out here, because the blob's memory is SQLite's and lasts only until s resets the
    // statement.
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool attribute_store::remove(uint64_t object_id, std::string_view name) {
    if (!valid_name(name) || !ready()) return false;
    if (!start()) return false;
    bool ok;
    {
        use drop(sql_->drop);
        bind_object(*drop, 1, object_id);
        bind_bytes(*drop, 2, name);
        // A DELETE that matches no row also ends in SQLITE_DONE, so the change count decides. It
        // must be read before another statement changes rows.
        ok = sqlite3_step(*drop) == SQLITE_DONE && sqlite3_changes(db_.get()) > 0;
    }
    if (ok) {
        // No check for an index is needed: deleting no entry still succeeds. The parameters are in
        // the opposite order to those of drop.
        use entry(sql_->drop_entry);
        bind_bytes(*entry, 1, name);
        bind_object(*entry, 2, object_id);
        ok = sqlite3_step(*entry) == SQLITE_DONE;
    }
    return finish(ok);
}

// A single statement commits by itself, so start and finish are not needed. Values already stored
// are not copied into index_entries; they enter it when they are next set.
bool attribute_store::create_index(std::string_view name) {
    if (!valid_name(name) || !ready()) return false;
    use s(sql_->declare);
    bind_bytes(*s, 1, name);
    return sqlite3_step(*s) == SQLITE_DONE;
}

// An empty list means that the index exists but nothing matches. The query puts negative stored
// ids last, so object 5 comes before object 2^63, which is stored as a negative number.
std::optional<std::vector<uint64_t>> attribute_store::find(std::string_view name, std::string_view value,
                                                           std::size_t limit) {
    if (!valid_name(name) || !ready() || !indexed(name)) return std::nullopt;
    use s(sql_->find);
    bind_bytes(*s, 1, name);
    bind_bytes(*s, 2, value);
    // A limit above the signed range turns negative, which SQLite takes as no limit.
    sqlite3_bind_int64(*s, 3, static_cast<sqlite3_int64>(limit));
    std::vector<uint64_t> out;
    int step;
    while ((step = sqlite3_step(*s)) == SQLITE_ROW) {
        out.push_back(static_cast<uint64_t>(sqlite3_column_int64(*s, 0)));
    }
    // An error partway discards the ids gathered so far, so a shortened list is not taken for the
    // whole answer.
    if (step != SQLITE_DONE) return std::nullopt;
    return out;
}

}  // namespace tyxemu

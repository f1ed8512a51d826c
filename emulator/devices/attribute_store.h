// Named file attributes and attribute indexes, kept in an SQLite database
// that belongs to the root and outlives a run. Objects are identified by
// their inode number, so an attribute follows the file, not its name.
// Names and values are bytes: a NUL or bytes above 0x7F pass through.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tyxemu {

// The database of a root: beside it, named after it ("build/root" keeps
// its attributes in "build/root.attrs.sqlite"), out of reach of every
// native program. Nothing for the host's own "/".
std::optional<std::string> default_attribute_database(const std::string& root);

// Longest name and value the store accepts, as Linux's xattrs.
constexpr std::size_t MAX_ATTR_NAME = 255;
constexpr std::size_t MAX_ATTR_VALUE = 65536;

class attribute_store {
public:
    // The database is opened, and made if need be, at the first call.
    explicit attribute_store(std::string database_path);
    ~attribute_store();
    attribute_store(const attribute_store&) = delete;
    attribute_store& operator=(const attribute_store&) = delete;

    bool set(uint64_t object_id, std::string_view name, std::string_view value);
    std::optional<std::string> get(uint64_t object_id, std::string_view name);
    // False when the object has no such attribute.
    bool remove(uint64_t object_id, std::string_view name);
    // Indexes the name from now on; declaring it again changes nothing.
    bool create_index(std::string_view name);
    // The objects whose attribute was set to value since the name was
    // indexed, in increasing order, at most limit; nothing without an index.
    std::optional<std::vector<uint64_t>> find(std::string_view name, std::string_view value,
                                              std::size_t limit);

    // Why the database could not be used, for the one line tyxemu prints.
    const std::string& failure() const { return failure_; }

private:
    struct statements;
    bool ready();
    bool start();
    bool finish(bool ok);
    bool indexed(std::string_view name);

    std::string path_;
    std::string failure_;
    bool tried_ = false;
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
    std::unique_ptr<statements> sql_;
};

}  // namespace tyxemu

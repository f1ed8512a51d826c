// The attribute store on its own: a fresh database file per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "devices/attribute_store.h"
#include "temp_folder.h"

namespace {

using tyxemu::attribute_store;
using ids = std::vector<uint64_t>;

// Gives each test its own temporary folder, so no attribute or index carries over from another
// test. Tests open the store themselves, which lets them reopen the same file or point at a bad
// path.
class AttributeStore : public ::testing::Test {
protected:
    std::string database() const { return folder_ / "root.attrs.sqlite"; }

    // Must stay declared before dir_, which binds to this folder's path while the fixture is being
    // constructed.
    test_support::temp_folder folder_{"tyxattr-store"};
    const std::string& dir_ = folder_.path();
};

TEST_F(AttributeStore, ValuesAreBytesAndAttributesArePerObjectAndName) {
    attribute_store store(database());
    // The length is explicit because a plain literal would end at the NUL and store just "a".
    const std::string with_nul("a\0b", 3);
    // Not valid UTF-8, since 0xff never occurs there, so a store that treated names or values as
    // text could mangle it.
    const std::string high("\xc3\xa9\xff\x80", 4);
    EXPECT_TRUE(store.set(7, "colour", "red"));
    EXPECT_TRUE(store.set(7, "empty", ""));
    EXPECT_TRUE(store.set(7, "nul", with_nul));
    EXPECT_TRUE(store.set(7, high, high));
    EXPECT_TRUE(store.set(8, "colour", "blue"));
    EXPECT_EQ(store.get(7, "colour"), "red");
    EXPECT_EQ(store.get(7, "empty"), "") << "an empty value is a value";
    EXPECT_EQ(store.get(7, "nul"), with_nul);
    EXPECT_EQ(store.get(7, high), high);
    EXPECT_EQ(store.get(8, "colour"), "blue");
    EXPECT_EQ(store.get(9, "colour"), std::nullopt);
    EXPECT_EQ(store.get(7, "Colour"), std::nullopt) << "names are exact bytes";
    // A second set on the same object and name replaces the value instead of failing as a
    // duplicate.
    EXPECT_TRUE(store.set(7, "colour", "green"));
    EXPECT_EQ(store.get(7, "colour"), "green");
}

TEST_F(AttributeStore, RemovingAMissingAttributeFails) {
    attribute_store store(database());
    EXPECT_FALSE(store.remove(7, "colour"));
    ASSERT_TRUE(store.set(7, "colour", "red"));
    EXPECT_TRUE(store.remove(7, "colour"));
    EXPECT_EQ(store.get(7, "colour"), std::nullopt);
    EXPECT_FALSE(store.remove(7, "colour"));
}

TEST_F(AttributeStore, NamesAreCheckedAndNeverTakenAsQueries) {
    attribute_store store(database());
    EXPECT_FALSE(store.set(7, "", "x")) << "an empty name";
    // One byte past the limit is refused and exactly the limit is accepted. The value limit is
    // checked the same way below.
    EXPECT_FALSE(store.set(7, std::string(tyxemu::MAX_ATTR_NAME + 1, 'n'), "x"));
    EXPECT_TRUE(store.set(7, std::string(tyxemu::MAX_ATTR_NAME, 'n'), "x"));
    EXPECT_FALSE(store.set(7, "big", std::string(tyxemu::MAX_ATTR_VALUE + 1, 'v')));
    EXPECT_TRUE(store.set(7, "big", std::string(tyxemu::MAX_ATTR_VALUE, 'v')));
    // Pasted into a quoted SQL string, this would close the quote and drop the table. It serves as
    // attribute name, value and index name, and the reads that follow show that the stored data
    // survived.
    const std::string hostile = "x'); DROP TABLE attributes; --";
    EXPECT_TRUE(store.set(7, hostile, hostile));
    EXPECT_TRUE(store.create_index(hostile));
    EXPECT_EQ(store.get(7, hostile), hostile);
    EXPECT_EQ(store.get(7, "big")->size(), tyxemu::MAX_ATTR_VALUE);
}

TEST_F(AttributeStore, AnIndexFindsOnlyValuesSetSinceItWasDeclared) {
    attribute_store store(database());
    ASSERT_TRUE(store.set(1, "colour", "red"));  // before the index: never found
    EXPECT_EQ(store.find("colour", "red", 64), std::nullopt) << "no index yet";
    ASSERT_TRUE(store.create_index("colour"));
    // An empty list means the index exists but holds no match, while nullopt means there is no
    // index. Object 1 has the value, yet declaring the index did not pick it up.
    EXPECT_EQ(store.find("colour", "red", 64), ids{});
    // Object 3 is set before object 2, so the expected {2, 3} shows that results are ordered by id
    // and not by time of writing. The limit of 1 therefore keeps object 2.
    ASSERT_TRUE(store.set(3, "colour", "red"));
    ASSERT_TRUE(store.set(2, "colour", "red"));
    ASSERT_TRUE(store.set(4, "colour", "blue"));
    ASSERT_TRUE(store.set(5, "size", "red"));  // another name
    EXPECT_EQ(store.find("colour", "red", 64), (ids{2, 3}));
    EXPECT_EQ(store.find("colour", "red", 1), (ids{2})) << "at most the limit";
    EXPECT_EQ(store.find("colour", "blue", 64), (ids{4}));
    EXPECT_EQ(store.find("colour", "re", 64), ids{}) << "whole values only";
    // Setting again moves the object; removing drops it.
    ASSERT_TRUE(store.set(3, "colour", "blue"));
    // Object 3 has moved to blue and object 2 now has no colour, which leaves red empty and blue
    // with 3 and 4.
    ASSERT_TRUE(store.remove(2, "colour"));
    EXPECT_EQ(store.find("colour", "red", 64), ids{});
    EXPECT_EQ(store.find("colour", "blue", 64), (ids{3, 4}));
    // The value set before the index is found once it is set again.
    ASSERT_TRUE(store.set(1, "colour", "blue"));
    EXPECT_EQ(store.find("colour", "blue", 64), (ids{1, 3, 4}));
    EXPECT_TRUE(store.create_index("colour")) << "declaring again keeps what was indexed";
    EXPECT_EQ(store.find("colour", "blue", 64), (ids{1, 3, 4}));
    // Object 5 does have this value, but an index covers one name only and "size" never got one.
    EXPECT_EQ(store.find("size", "red", 64), std::nullopt);
}

TEST_F(AttributeStore, ObjectIdsKeepAll64BitsAndEmptyValuesAreIndexed) {
    attribute_store store(database());
    // Declared first, so that all four values set below enter the index.
    ASSERT_TRUE(store.create_index("tag"));
    ASSERT_TRUE(store.set(UINT64_MAX, "tag", ""));
    ASSERT_TRUE(store.set(0, "tag", ""));
    // As signed 64-bit numbers this id is the lowest possible and UINT64_MAX is -1. A signed sort
    // would therefore put both ahead of 0 and 12, which the expected order rules out.
    ASSERT_TRUE(store.set(uint64_t{1} << 63, "tag", ""));
    ASSERT_TRUE(store.set(12, "tag", ""));
    EXPECT_EQ(store.find("tag", "", 64), (ids{0, 12, uint64_t{1} << 63, UINT64_MAX})) << "in unsigned order";
    EXPECT_EQ(store.get(UINT64_MAX, "tag"), "");
}

TEST_F(AttributeStore, EverythingOutlivesTheStoreThatWroteIt) {
    {
        // The inner scope destroys the first store before the second opens, so what the second one
        // returns must come from the database file.
        attribute_store store(database());
        ASSERT_TRUE(store.create_index("colour"));
        ASSERT_TRUE(store.set(5, "colour", "red"));
        ASSERT_TRUE(store.set(6, "plain", "kept"));
    }
    attribute_store again(database());
    EXPECT_EQ(again.get(6, "plain"), "kept");
    // Finding the object without a new create_index shows that the index declaration is kept along
    // with its entries.
    EXPECT_EQ(again.find("colour", "red", 64), (ids{5}));
}

TEST_F(AttributeStore, AnUnusableDatabaseFailsEveryCallAndSaysWhy) {
    // A directory occupies the path, so no database file can be opened there. The constructor
    // still returns, and the trouble shows in the result of each call and in failure().
    std::filesystem::create_directory(dir_ + "/not-a-file.sqlite");
    attribute_store store(dir_ + "/not-a-file.sqlite");
    EXPECT_FALSE(store.set(1, "colour", "red"));
    EXPECT_EQ(store.get(1, "colour"), std::nullopt);
    EXPECT_FALSE(store.create_index("colour"));
    EXPECT_EQ(store.find("colour", "red", 64), std::nullopt);
    EXPECT_NE(store.failure().find("not-a-file.sqlite"), std::string::npos) << store.failure();
}

TEST(AttributeDatabase, LiesBesideTheRootAndNamedAfterIt) {
    test_support::temp_folder folder("tyxattr-root");
    const std::string& parent = folder.path();
    std::filesystem::create_directory(parent + "/root");
    EXPECT_EQ(tyxemu::default_attribute_database(parent + "/root"), parent + "/root.attrs.sqlite");
    // The trailing slash must not count as an empty last name, which would place the database
    // inside the root.
    EXPECT_EQ(tyxemu::default_attribute_database(parent + "/root/"), parent + "/root.attrs.sqlite");
    // The dots are resolved before the name is formed, so different spellings of one root share
    // one database.
    EXPECT_EQ(tyxemu::default_attribute_database(parent + "/root/../root"), parent + "/root.attrs.sqlite");
    // The top directory has no name to build on and no place beside it.
    EXPECT_EQ(tyxemu::default_attribute_database("/"), std::nullopt);
}

}  // namespace

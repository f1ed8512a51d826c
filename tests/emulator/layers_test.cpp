// tyxemu's folders in layers, read from the sources: a file includes from
// its own folder and from those its folder's row names, never from a
// folder above it or beside it. Every row names only rows above it, so the
// folders' graph has no cycle. An emulator header is named by its path
// from emulator/ ("core/tracee.h"), abi/ and host/ by theirs from the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct layer {
    std::string_view folder;  // from the project's root
    std::vector<std::string_view> may_include;
};

// Lowest first. A folder of emulator/ that has no row here fails the test:
// a new one is given its place.
const std::vector<layer> LAYERS = {
    {"abi", {}},
    {"host", {}},
    {"emulator/trace_format", {}},
    {"emulator/core", {"abi", "host"}},
    {"emulator/fast_path", {"abi", "emulator/core"}},
    {"emulator/processes", {"emulator/core", "emulator/fast_path"}},
    {"emulator/calls", {"abi", "emulator/core", "emulator/fast_path", "emulator/processes"}},
    {"emulator/devices", {"abi", "emulator/core", "emulator/processes", "emulator/calls"}},
    {"emulator/instruments",
     {"emulator/trace_format", "emulator/core", "emulator/fast_path", "emulator/processes", "emulator/calls"}},
    {"emulator/machine",
     {"abi", "emulator/trace_format", "emulator/core", "emulator/fast_path", "emulator/processes",
      "emulator/calls", "emulator/devices", "emulator/instruments"}},
    {"emulator", {"emulator/core", "emulator/machine"}},  // main.cpp
};

// The folders scanned for sources; emulator/ with every folder below it.
constexpr std::string_view SCANNED[] = {"abi", "host", "emulator"};
constexpr std::string_view SOURCE_ENDINGS[] = {".h", ".cpp", ".S", ".def", ".in", ".inc"};

bool is_source(const fs::path& file) {
    std::string name = file.filename().string();
    return std::any_of(std::begin(SOURCE_ENDINGS), std::end(SOURCE_ENDINGS),
                       [&](std::string_view end) { return name.ends_with(end); });
}

// The folder a file belongs to: emulator/NAME for anything below
// emulator/NAME/, else its first component ("abi", "emulator" for
// emulator/main.cpp).
std::string folder_of(const std::string& from_root) {
    auto first = from_root.find('/');
    if (first == std::string::npos) return "";
    std::string top = from_root.substr(0, first);
    if (top != "emulator") return top;
    auto second = from_root.find('/', first + 1);
    return second == std::string::npos ? top : from_root.substr(0, second);
}

const layer* row_of(std::span<const layer> table, std::string_view folder) {
    for (const auto& row : table)
        if (row.folder == folder) return &row;
    return nullptr;
}

// Every breach of the table in the sources under root, one line each.
std::vector<std::string> layer_breaches(const fs::path& root, std::span<const layer> table) {
    static const std::regex INCLUDE(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> breaches;
    for (std::string_view scanned : SCANNED) {
        fs::path top = root / scanned;
        if (!fs::exists(top)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(top))
            if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string from_root = fs::relative(file, root).string();
            std::string folder = folder_of(from_root);
            const layer* row = row_of(table, folder);
            if (row == nullptr) {
                breaches.push_back(from_root + ": its folder " + folder + " has no row in the layers' table");
                continue;
            }
            std::ifstream in(file);
            std::string line;
            int number = 0;
            while (std::getline(in, line)) {
                number++;
                std::smatch m;
                if (!std::regex_search(line, m, INCLUDE)) continue;
                std::string named = m[1];
                std::string at = from_root + ":" + std::to_string(number) + " includes \"" + named + "\": ";
                std::string target;
                if (!named.starts_with("emulator/") && fs::is_regular_file(root / "emulator" / named))
                    target = "emulator/" + named;
                else if (!named.starts_with("emulator/") && fs::is_regular_file(root / named))
                    target = named;
                else {
                    breaches.push_back(at + "no file by that path from emulator/ or from the root");
                    continue;
                }
                std::string to = folder_of(target);
                if (to == folder) continue;
                if (std::find(row->may_include.begin(), row->may_include.end(), to) == row->may_include.end())
                    breaches.push_back(at + folder + " may not include from " + (to.empty() ? "the root" : to));
            }
        }
    }
    return breaches;
}

std::string lines(const std::vector<std::string>& texts) {
    std::ostringstream out;
    for (const auto& text : texts) out << text << "\n";
    return out.str();
}

TEST(Layers, EveryRowNamesOnlyRowsBelowIt) {
    for (std::size_t i = 0; i < LAYERS.size(); i++)
        for (std::string_view below : LAYERS[i].may_include) {
            bool earlier = false;
            for (std::size_t j = 0; j < i; j++) earlier = earlier || LAYERS[j].folder == below;
            EXPECT_TRUE(earlier) << LAYERS[i].folder << " may include " << below << ", which is not below it";
        }
}

TEST(Layers, TheSourcesKeepThem) {
    auto breaches = layer_breaches(PROJECT_SOURCE_PATH, LAYERS);
    EXPECT_TRUE(breaches.empty()) << lines(breaches);
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

struct breach_case {
    const char* name;
    const char* file;  // planted in a tree that keeps the layers
    const char* text;
    const char* breach;  // nullptr: none
};

// The check itself, on a small tree of its own: what it must catch, and
// what it must let be.
TEST(Layers, TheCheckCatchesEveryKindOfBreach) {
    const std::vector<layer> table = {
        {"abi", {}},
        {"emulator/core", {"abi"}},
        {"emulator/calls", {"emulator/core"}},
        {"emulator/machine", {"emulator/core", "emulator/calls"}},
    };
    const breach_case cases[] = {
        {"a downward include by path", "emulator/machine/m2.cpp", "#include \"core/c.h\"\n", nullptr},
        {"one from its own folder by path", "emulator/core/c2.cpp", "#include \"core/c.h\"\n", nullptr},
        {"abi by its path from the root", "emulator/core/c2.cpp", "#  include \"abi/a.h\"\n", nullptr},
        {"a system header", "emulator/core/c2.cpp", "#include <vector>\n", nullptr},
        {"an upward include", "emulator/core/c2.cpp", "#include \"machine/m.h\"\n",
         "emulator/core/c2.cpp:1 includes \"machine/m.h\": emulator/core may not include from emulator/machine"},
        {"a folder outside the row's list", "emulator/calls/k2.cpp", "// x\n#include \"abi/a.h\"\n",
         "emulator/calls/k2.cpp:2 includes \"abi/a.h\": emulator/calls may not include from abi"},
        {"a bare name", "emulator/machine/m2.cpp", "#include \"c.h\"\n",
         "emulator/machine/m2.cpp:1 includes \"c.h\": no file by that path from emulator/ or from the root"},
        {"an emulator header by its path from the root", "emulator/machine/m2.cpp",
         "#include \"emulator/core/c.h\"\n",
         "emulator/machine/m2.cpp:1 includes \"emulator/core/c.h\": no file by that path from emulator/ or from "
         "the root"},
        {"abi reaching the runtime", "abi/a2.h", "#include \"runtime/r.h\"\n",
         "abi/a2.h:1 includes \"runtime/r.h\": abi may not include from runtime"},
        {"a folder with no row", "emulator/extra/e.cpp", "#include \"core/c.h\"\n",
         "emulator/extra/e.cpp: its folder emulator/extra has no row in the layers' table"},
        {"a file at emulator's top with no row", "emulator/main.cpp", "\n",
         "emulator/main.cpp: its folder emulator has no row in the layers' table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_folder tree("layers-test");
        write_file(tree / "abi/a.h", "#pragma once\n");
        write_file(tree / "runtime/r.h", "#pragma once\n");
        write_file(tree / "emulator/core/c.h", "#include \"abi/a.h\"\n");
        write_file(tree / "emulator/calls/k.h", "#include \"core/c.h\"\n");
        write_file(tree / "emulator/machine/m.h", "#include \"calls/k.h\"\n#include \"machine/m.h\"\n");
        write_file(tree / c.file, c.text);
        auto breaches = layer_breaches(tree.path(), table);
        if (c.breach == nullptr)
            EXPECT_TRUE(breaches.empty()) << lines(breaches);
        else
            EXPECT_EQ(breaches, std::vector<std::string>{c.breach});
    }
}

}  // namespace

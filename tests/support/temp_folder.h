// A temporary folder of a test's own: made under TMPDIR when it is set
// (else /tmp), and removed with all it holds when the test is done, so a
// run leaves the temporary directory as it found it and two users' runs
// never meet in a fixed name.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// Where temporary folders go.
inline std::string temp_base() {
    const char* base = getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// A fresh folder "<base>/<prefix>.XXXXXX"; the caller removes it.
inline std::string make_temp_folder(const std::string& prefix) {
    std::string pattern = temp_base() + "/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    return name.data();
}

class temp_folder {
public:
    explicit temp_folder(const std::string& prefix = "tyxos-test") : path_(make_temp_folder(prefix)) {}
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::string& path() const { return path_; }
    // A name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test_support

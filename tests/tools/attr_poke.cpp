// Sets an attribute value that tyxattr's command line cannot carry:
//   attr_poke PATH NAME nul    the 5 bytes "ab", NUL, "cd"
//   attr_poke PATH NAME long   300 bytes 'x'
#include "runtime.h"

namespace {
constexpr int32_t NUL_VALUE_SIZE = 5;
constexpr int32_t LONG_VALUE_SIZE = 300;
constexpr int32_t ARGUMENTS = 4;
char long_value[LONG_VALUE_SIZE];
}  // namespace

int main(int argc, char** argv) {
    if (argc != ARGUMENTS) {
        print_text("attr_poke: usage: attr_poke PATH NAME nul|long\n");
        return 1;
    }
    const char* value = "ab\0cd";
    int32_t size = NUL_VALUE_SIZE;
    if (text_equal(argv[3], "long")) {
        for (char& c : long_value) c = 'x';
        value = long_value;
        size = LONG_VALUE_SIZE;
    }
    print_text(sys_attr_set(argv[1], argv[2], value, size, ATTR_NO_FLAGS) < 0 ? "attr_poke: failed\n" : "attr_poke: set\n");
    return 0;
}

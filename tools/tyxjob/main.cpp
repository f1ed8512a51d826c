// tyxjob: the supervisor's own job-file parser and directory loader, built
// for the host, to say what the supervisor will make of job files.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/tyxjob/check.h"
#include "tools/tyxjob/show.h"

namespace {

constexpr int EXIT_CLEAN = 0;
// Covers both warnings from check and a file that show cannot turn into a record.
constexpr int EXIT_REPORTED = 1;
constexpr int EXIT_USAGE = 2;

constexpr char USAGE[] =
    "usage: tyxjob check [--root DIR] PATH...   warnings for job files and folders of them\n"
    "       tyxjob show FILE                    the record the supervisor makes of one file\n";

// The text goes to stderr, which keeps stdout for reports; an empty problem prints the usage
// alone.
int usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "tyxjob: " << problem << "\n";
    std::cerr << USAGE;
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("");
    const std::string command = args[0];
    if (command == "check") {
        tyxjob::check_options options;
        std::vector<std::string> paths;
        for (size_t i = 1; i < args.size(); i++) {
            // Tested before the general "--" case, which would otherwise refuse it as unknown.
            if (args[i] == "--root") {
                if (i + 1 >= args.size()) return usage("--root needs a folder");
                // Stepping i past the folder keeps it from being taken as a path to check. A
                // repeated --root replaces the earlier one.
                options.root = args[++i];
            } else if (args[i].rfind("--", 0) == 0) {
                return usage("unknown option " + args[i]);
            } else {
                paths.push_back(args[i]);
            }
        }
        if (paths.empty()) return usage("check needs a job file or a folder");
        // The count is reduced to 0 or 1 because an exit status keeps only its low eight bits on
        // Linux: 256 warnings would read as success.
        return tyxjob::check_paths(paths, options, std::cout) == 0 ? EXIT_CLEAN : EXIT_REPORTED;
    }
    if (command == "show") {
        // The size includes the command word itself, so 2 means exactly one file.
        if (args.size() != 2) return usage("show takes one job file");
        return tyxjob::show_file(args[1], std::cout) == 0 ? EXIT_CLEAN : EXIT_REPORTED;
    }
    return usage("unknown command " + command);
}

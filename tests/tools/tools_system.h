// Running one tool under tyxemu for the system tests of tyxattr and raster.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tyxemu_runner.h"

namespace tools_system {

struct tool_run {
    std::string console;
    std::optional<int> status;  // tyxemu's; nothing if it did not end in time
    std::string output;         // tyxemu's own messages
    std::string trace;
    std::vector<tyxemu_test::trace_line> trace_lines;
};

inline tool_run run_tool(const tyxemu_test::test_root& root, const std::vector<std::string>& program,
                         const std::vector<std::string>& extra_args = {},
                         const std::vector<std::string>& faults = {}) {
    tyxemu_test::machine_options opts;
    opts.program = program;
    opts.extra_args = extra_args;
    opts.faults = faults;
    tyxemu_test::machine m(root, opts);
    tool_run out;
    out.status = m.wait_exit();
    out.console = m.console();
    out.output = m.output();
    out.trace = m.trace();
    out.trace_lines = m.parsed_trace();
    return out;
}

// Where tyxemu keeps a root's attributes: beside it, named after it.
inline std::string attribute_database(const tyxemu_test::test_root& root) {
    return std::filesystem::canonical(root.path()).string() + ".attrs.sqlite";
}

}  // namespace tools_system

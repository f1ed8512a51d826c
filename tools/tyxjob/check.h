// tyxjob check: what the supervisor makes of job files and folders of them,
// told as "FILE:LINE: warning: TEXT" lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tyxjob {

struct check_options {
    std::string root;  // a TyxOS root to look for each Program in; "" for none
};

// Checks each path (a job file or a folder loaded as /etc/tyxinit) on its
// own and writes the warnings; the number of warnings is the result.
int check_paths(const std::vector<std::string>& paths, const check_options& options, std::ostream& out);

}  // namespace tyxjob

// tyxjob show: one job file's record, every field as the supervisor holds it.
#pragma once

#include <ostream>
#include <string>

namespace tyxjob {

// 0 when the file makes a record, else 1 with the supervisor's reason.
int show_file(const std::string& path, std::ostream& out);

}  // namespace tyxjob

// The TyxOS root a benchmark boots under tyxemu: tyxinit as process 1, a
// supervisor as /bin/tyxinitd, restart_job as every job's program, and an
// empty /etc/tyxinit for the job files.
#pragma once

#include <filesystem>

inline std::filesystem::path make_machine_root(const std::filesystem::path& work, const char* tyxinit,
                                               const char* supervisor, const char* job) {
    namespace fs = std::filesystem;
    fs::path root = work / "root";
    fs::create_directories(root / "sbin");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc/tyxinit");
    fs::copy_file(tyxinit, root / "sbin/tyxinit");
    fs::copy_file(supervisor, root / "bin/tyxinitd");
    fs::copy_file(job, root / "bin/restart_job");
    return root;
}

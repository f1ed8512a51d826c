// The TyxOS root a benchmark boots under tyxemu: tyxinit as process 1, a
// supervisor as /bin/tyxinitd, restart_job as every job's program, and an
// empty /etc/tyxinit for the job files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// tyxemu (TYXEMU_PATH, the bench's own) on root, quiet, its console in
// log, ending itself after timeout seconds should the bench not stop it,
// with the options a run adds.
inline std::vector<std::string> quiet_tyxemu(const std::filesystem::path& root, const std::string& log,
                                             const std::string& timeout, const std::vector<std::string>& options) {
    std::vector<std::string> args{TYXEMU_PATH, "--root", root, "--quiet", "--console-log", log, "--timeout", timeout};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

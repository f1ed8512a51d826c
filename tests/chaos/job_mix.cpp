/*
 * Builds the guest file system that a chaos run boots and lists the jobs a run may disturb.
 * build_root fills the given root with programs, links to two host programs, a log file and the
 * job files. The constant lists repeat labels written in those job files, so a job added, renamed
 * or dropped there has to be changed in the lists too. plan_for_seed draws its victims from
 * KILL_TARGETS.
 */
#include "job_mix.h"

#include <filesystem>

namespace chaos {

const std::vector<std::string> KEEP_ALIVE_LABELS = {"keep", "quick", "host"};
// Picked by index, modulo the size, so reordering or extending the list changes which job an old
// seed kills.
const std::vector<std::string> KILL_TARGETS = {"keep", "quick", "host", "stay", "twin"};
// Has to agree with the twin-a and twin-b files that build_root writes.
const std::map<std::string, int> FILES_PER_LABEL = {{"twin", 2}};

namespace {

// Host programs come from the host's /usr, which the machine sees too.
std::string host_program(const std::string& name) {
    // Without a match in /usr/bin, the /bin path is returned unchecked.
    std::string in_usr = "/usr/bin/" + name;
    return std::filesystem::exists(in_usr) ? in_usr : "/bin/" + name;
}

}  // namespace

void build_root(tyxemu_test::test_root& root) {
    root.add_program("/sbin/tyxinit", "tyxinit");
    root.add_program("/bin/tyxinitd", "tyxinitd");
    root.add_program("/bin/sup_job", "sup_job");
    root.add_symlink("/bin/sleep", host_program("sleep"));
    root.add_symlink("/bin/sh", host_program("sh"));  // the safe-mode shell, after a third crash
    root.add_dir("/log");
    root.add_file("/log/once.out", "");
    root.add_file("/etc/tyxinit/keep.job",
                  "Label=keep\nProgram=/bin/sup_job\nArgs=sup_job keep\nRunAtLoad=yes\nKeepAlive=yes\n");
    root.add_file("/etc/tyxinit/quick.job",
                  "Label=quick\nProgram=/bin/sup_job\nArgs=sup_job quick 30\nRunAtLoad=yes\nKeepAlive=yes\n"
                  "ThrottleInterval=2\n");
    root.add_file("/etc/tyxinit/host.job",
                  "Label=host\nProgram=/bin/sleep\nArgs=sleep 100000\nRunAtLoad=yes\nKeepAlive=yes\n");
    root.add_file("/etc/tyxinit/stay.job", "Label=stay\nProgram=/bin/sup_job\nArgs=sup_job stay\nRunAtLoad=yes\n");
    root.add_file("/etc/tyxinit/once.job",
                  "Label=once\nProgram=/bin/sup_job\nArgs=sup_job once 20\nRunAtLoad=yes\nStandardOut=/log/once.out\n");
    root.add_file("/etc/tyxinit/idle.job", "Label=idle\nProgram=/bin/sup_job\nArgs=sup_job idle\n");
    // The two jobs differ only in their argument, which tells their processes apart although the
    // label is shared.
    for (const char* file : {"twin-a", "twin-b"}) {
        root.add_file(std::string("/etc/tyxinit/") + file + ".job",
                      std::string("Label=twin\nProgram=/bin/sup_job\nArgs=sup_job ") + file + "\nRunAtLoad=yes\n");
    }
    root.add_fifo("/etc/tyxinit/pipe.job");
}

}  // namespace chaos

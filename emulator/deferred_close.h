// Descriptors whose close may be slow, closed on a thread of their own a
// while after they were handed over. Closing the last descriptor of a file
// that a newer /proc/tyxinit has replaced frees it, which takes up to
// milliseconds on a disk file system. tyxemu keeps each such file open
// until process 1 has closed its own descriptor of it (it does so at once),
// so that neither process 1 nor the loop that serves every tracee pays.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tyxemu {

class deferred_closer {
public:
    // Made when first needed: unshare(CLONE_NEWUSER) wants tyxemu single-
    // threaded, and the machine's start is over by then. The thread runs
    // on cpus, not on the CPU that tyxemu and its native processes share.
    explicit deferred_closer(const cpu_set_t& cpus);
    ~deferred_closer();  // closes what is still pending, then joins
    deferred_closer(const deferred_closer&) = delete;
    deferred_closer& operator=(const deferred_closer&) = delete;

    void hand_over(unique_fd fd);

    static constexpr std::chrono::milliseconds GRACE{100};

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<unique_fd> pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace tyxemu

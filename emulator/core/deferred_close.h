// Descriptors whose close may be slow, closed on a thread of their own a
// while after they were handed over. Closing the last descriptor of a file
// that a newer /proc/tyxinit has replaced frees it, which takes up to
// milliseconds on a disk file system. tyxemu keeps each such file open
// until process 1 has closed its own descriptor of it (it does so at once),
// so that neither process 1 nor the loop that serves every tracee pays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace tyxemu {

class deferred_closer {
public:
    // Made at the first write of /proc/tyxinit, while the machine is being
    // made: after tyxemu's unshare of a user namespace (which wants a single
    // thread), and before tyxemu pins itself to one CPU, so that this
    // thread is free to run on any other.
    deferred_closer();
    ~deferred_closer();  // closes what is still pending, then joins
    deferred_closer(const deferred_closer&) = delete;
    deferred_closer& operator=(const deferred_closer&) = delete;

    void hand_over(unique_fd fd);

    static constexpr std::chrono::milliseconds GRACE{100};

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;  // work handed over
    // Stopping, apart from wake_: a hand-over during the grace is then no
    // wake-up of this thread, and costs the loop no system call.
    std::condition_variable stop_;
    std::vector<unique_fd> pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace tyxemu

#include "core/deferred_close.h"

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <utility>

namespace tyxemu {

namespace {

// The thread starts with every signal blocked, so that each signal sent to
// tyxemu (SIGCHLD at every stop, SIGTERM) reaches the loop's signalfd.
std::thread start_without_signals(std::function<void()> body) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

}  // namespace

deferred_closer::deferred_closer() : thread_(start_without_signals([this] { run(); })) {}

deferred_closer::~deferred_closer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    stop_.notify_one();
    thread_.join();
}

void deferred_closer::hand_over(unique_fd fd) {
    if (!fd) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(fd));
    }
    wake_.notify_one();
}

void deferred_closer::run() {
    for (;;) {
        std::vector<unique_fd> closing;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            closing.swap(pending_);
            // Later hand-overs wait for the next round.
            stop_.wait_for(lock, GRACE, [this] { return stopping_; });
            last = stopping_;
        }
        closing.clear();  // the closes happen here, outside the lock
        if (last) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.clear();
            return;
        }
    }
}

}  // namespace tyxemu

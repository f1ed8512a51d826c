// The process table as the events of a run reach it: fork and clone
// events, first stops that come before them, execs, ends. Every case
// starts from process 1 launched as Linux pid 100.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <vector>

#include "processes/process_table.h"

namespace {

using tyxemu::lifecycle;
using tyxemu::process;
using tyxemu::process_table;

// A Linux pid, as are 101, 150 and the like in the steps; the same process is 1 inside the
// machine, so a mix-up of the two numberings shows.
constexpr pid_t ONE = 100;

// Each value stands for one call on the table, or a few, made by apply.
enum class happens { fork, clone_thread, unknown_stop, exec_by_thread, ends };

// The defaults let a step that needs only a pid, such as an end or an unknown stop, be written
// with two values.
struct step {
    happens what;
    pid_t pid;             // the child, the stopped pid, the former thread id, the one that ends
    pid_t other = 0;       // fork and clone: the parent; exec_by_thread: the leader
    int32_t in_machine = 0;  // fork: the child's pid in the machine
};

// The part of a process that the cases compare. A parked record that no parent's event has named
// yet has tyx_pid 0.
struct record {
    pid_t pid;
    int32_t tyx_pid;
    bool thread;
    lifecycle stage;
};

// A search by the machine's pid and the Linux pid it must lead to. Since 0 stands for nothing
// found, a thread or an unnamed record can be shown to stay out of reach.
struct lookup {
    int32_t tyx_pid;
    pid_t finds;  // 0: nothing
};

// The steps run in order on a table that holds process 1 alone. The records in after must be
// listed by rising Linux pid, because they are compared by position with what for_each visits.
struct event_case {
    const char* name;
    std::vector<step> steps;
    std::vector<record> after;  // every record, by pid
    std::vector<lookup> lookups;
};

// Plays one event into the table. For fork and clone_thread the parent is dereferenced unchecked,
// so it must be process 1 or have been added by an earlier step of the same case.
void apply(process_table& table, const step& s) {
    switch (s.what) {
    case happens::fork:
        table.name_child(*table.find(s.other), s.pid, process_table::child_kind::process, s.in_machine);
        return;
    case happens::clone_thread:
        // The 0 is no pid for the thread: it takes its parent's. Thread 150 cloned from 101, which
        // is 2 in the machine, shows 2 as well.
        table.name_child(*table.find(s.other), s.pid, process_table::child_kind::thread, 0);
        return;
    case happens::unknown_stop:
        table.add_unnamed(s.pid);
        return;
    case happens::exec_by_thread:
        // The former thread id comes first, the leader second. With 160 and 101 the record of 160
        // goes and 101 stays; with 101 and 101 nothing may go.
        table.exec_by_thread(s.pid, s.other);
        return;
    case happens::ends: {
        // Asked before the removal, since afterwards find gives nullptr whether or not the pid was
        // ever there. For 999, never added, known is false and remove must return nothing.
        bool known = table.find(s.pid) != nullptr;
        auto gone = table.remove(s.pid);
        EXPECT_EQ(gone != nullptr, known) << "pid " << s.pid;
        if (gone) {
            // The record is read after it has left the table, so remove must hand it over still
            // alive.
            EXPECT_EQ(gone->pid, s.pid);
        }
        EXPECT_EQ(table.find(s.pid), nullptr);
        return;
    }
    }
}

TEST(ProcessTable, KeepsWhatTheEventsOfARunSay) {
    const event_case cases[] = {
        {"the parent's event before the child's first stop",
         {{happens::fork, 101, ONE, 2}},
         {{ONE, 1, false, lifecycle::running}, {101, 2, false, lifecycle::named}},
         {{1, ONE}, {2, 101}}},
        {"the child's first stop before its parent's event: parked, unnamed, found by no pid",
         {{happens::unknown_stop, 101}},
         {{ONE, 1, false, lifecycle::running}, {101, 0, false, lifecycle::parked}},
         {{0, 0}, {2, 0}}},
        {"then the parent's event names the parked record",
         {{happens::unknown_stop, 101}, {happens::fork, 101, ONE, 2}},
         {{ONE, 1, false, lifecycle::running}, {101, 2, false, lifecycle::named_parked}},
         {{2, 101}}},
        {"a thread shows its process's pid and is never found by it",
         {{happens::fork, 101, ONE, 2}, {happens::clone_thread, 150, 101}},
         {{ONE, 1, false, lifecycle::running}, {101, 2, false, lifecycle::named}, {150, 2, true, lifecycle::named}},
         {{2, 101}}},
        {"a thread's end leaves its process",
         {{happens::clone_thread, 150, ONE}, {happens::ends, 150}},
         {{ONE, 1, false, lifecycle::running}},
         {{1, ONE}}},
        {"an exec by a thread: the id it had is gone, the leader carries on",
         {{happens::fork, 101, ONE, 2}, {happens::clone_thread, 160, 101}, {happens::exec_by_thread, 160, 101}},
         {{ONE, 1, false, lifecycle::running}, {101, 2, false, lifecycle::named}},
         {{2, 101}}},
        {"an exec by the leader keeps every record",
         {{happens::fork, 101, ONE, 2}, {happens::exec_by_thread, 101, 101}},
         {{ONE, 1, false, lifecycle::running}, {101, 2, false, lifecycle::named}},
         {{2, 101}}},
        {"an orphan keeps its record when its parent ends",
         {{happens::fork, 101, ONE, 2}, {happens::fork, 102, 101, 3}, {happens::ends, 101}},
         {{ONE, 1, false, lifecycle::running}, {102, 3, false, lifecycle::named}},
         {{2, 0}, {3, 102}}},
        {"reincarnation: process 1's exec from a thread leaves it process 1",
         {{happens::clone_thread, 150, ONE}, {happens::exec_by_thread, 150, ONE}},
         {{ONE, 1, false, lifecycle::running}},
         {{1, ONE}}},
        {"a pid used again after an end starts a fresh record",
         {{happens::fork, 101, ONE, 2}, {happens::ends, 101}, {happens::unknown_stop, 101}},
         {{ONE, 1, false, lifecycle::running}, {101, 0, false, lifecycle::parked}},
         {{2, 0}}},
        {"the end of a pid never seen changes nothing",
         {{happens::ends, 999}},
         {{ONE, 1, false, lifecycle::running}},
         {{1, ONE}}},
        {"process 1's end empties the table of it",
         {{happens::fork, 101, ONE, 2}, {happens::ends, ONE}},
         {{101, 2, false, lifecycle::named}},
         {{1, 0}, {2, 101}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process_table table;
        table.add_process_one(ONE);
        for (const auto& s : c.steps) apply(table, s);
        std::vector<record> seen;
        // The order of the visit matters here: seen is matched with after index by index, so
        // for_each must go by rising Linux pid.
        table.for_each([&](process& p) { seen.push_back({p.pid, p.tyx_pid, p.is_thread, p.stage}); });
        // Stops the case when the counts differ, as the loop below indexes after by the positions
        // of seen.
        ASSERT_EQ(seen.size(), c.after.size());
        EXPECT_EQ(table.size(), c.after.size());
        for (std::size_t i = 0; i < seen.size(); i++) {
            SCOPED_TRACE("pid " + std::to_string(c.after[i].pid));
            EXPECT_EQ(seen[i].pid, c.after[i].pid);
            EXPECT_EQ(seen[i].tyx_pid, c.after[i].tyx_pid);
            EXPECT_EQ(seen[i].thread, c.after[i].thread);
            EXPECT_EQ(seen[i].stage, c.after[i].stage);
        }
        // Looking up 0 must find nothing even while a parked record has tyx_pid 0, and a pid
        // shared by a process and its threads must lead to the process.
        for (const auto& l : c.lookups) {
            process* found = table.by_tyx_pid(l.tyx_pid);
            EXPECT_EQ(found ? found->pid : 0, l.finds) << "pid in the machine " << l.tyx_pid;
        }
        // Holds in the last case too, where process 1's own record has been removed: the table
        // remembers the pid apart from the record.
        EXPECT_EQ(table.process_one_pid(), ONE);
    }
}

// A child, process or thread, carries on from its parent until its own
// exec: the personality, the name in the trace, the syscall address that
// reincarnation and injected calls use, and the descriptors tyxemu answers.
TEST(ProcessTable, AChildCarriesOnFromItsParent) {
    // Both kinds inherit the same state and differ only in the pid they show in the machine.
    for (auto kind : {process_table::child_kind::process, process_table::child_kind::thread}) {
        SCOPED_TRACE(kind == process_table::child_kind::thread ? "thread" : "process");
        process_table table;
        process& one = table.add_process_one(ONE);
        one.kind = tyxemu::personality::native;
        one.program = "tyxinit";
        one.syscall_ip = 0x401000;
        // Descriptor 4 answers as framebuffer number 7; two different numbers, so that the key and
        // the id cannot be confused unnoticed.
        one.specials[4] = tyxemu::special_fd{tyxemu::special_kind::framebuffer, 7};
        // The 2 is passed for both kinds, but only a process takes it: the thread must show its
        // parent's 1. The reference to the parent is used again below, so adding a child must
        // leave it valid.
        process& child = table.name_child(one, 101, kind, 2);
        EXPECT_EQ(child.kind, tyxemu::personality::native);
        EXPECT_EQ(child.program, "tyxinit");
        EXPECT_EQ(child.syscall_ip, 0x401000u);
        ASSERT_EQ(child.specials.count(4), 1u);
        EXPECT_EQ(child.specials[4].kind, tyxemu::special_kind::framebuffer);
        EXPECT_EQ(child.specials[4].id, 7);
        EXPECT_EQ(child.tyx_pid, kind == process_table::child_kind::thread ? 1 : 2);
        // Its own later changes are its own.
        child.specials.clear();
        // Clearing the child's descriptors leaves the parent's one entry, which shows that the
        // child got a copy and not a shared set.
        EXPECT_EQ(one.specials.size(), 1u);
    }
}

// Naming keeps what the table already held for the pid (a parked record
// may have stopped with state tyxemu must keep), and a fresh record is
// a clean one.
TEST(ProcessTable, NamingKeepsAParkedRecordAndAnEndForgetsIt) {
    process_table table;
    process& one = table.add_process_one(ONE);
    process& parked = table.add_unnamed(101);
    // Set while the record is still unnamed, so that naming it has something to lose.
    parked.freeze_wanted = true;
    process& named = table.name_child(one, 101, process_table::child_kind::process, 2);
    // The same address, not just equal contents: name_child must fill in the parked record where
    // it stands, and references taken earlier stay good.
    EXPECT_EQ(&named, &parked);
    EXPECT_TRUE(named.freeze_wanted);
    table.remove(101);
    // From here on the references parked and named must not be used, since their record was
    // removed. The same Linux pid starts over with the flag unset and the stage parked.
    process& again = table.add_unnamed(101);
    EXPECT_FALSE(again.freeze_wanted);
    EXPECT_EQ(again.stage, lifecycle::parked);
}

}  // namespace

/*
 * Turns a seed into a time-ordered list of disruptions and prints such a list as one line of text.
 * plan_for_seed feeds the seed to a private generator and takes the count, times, kinds, victims
 * and freeze lengths from it in turn. Each draw moves the generator's state on, so adding,
 * dropping or reordering a draw gives old seeds different plans. describe only reads the finished
 * plan.
 */
#include "plan.h"

#include <algorithm>

#include "job_mix.h"

namespace chaos {

namespace {

constexpr uint64_t MOST_DISRUPTIONS = 2;
constexpr uint64_t ONE_IN_FOR_A_THIRD = 8;  // now and then a third disruption
constexpr long FIRST_AT_SPAN = 1500;        // ticks after "ready"
// Gaps between disruptions are often short: a second one inside the
// first one's recovery (a job killed while a new supervisor starts) is
// where faults hide.
constexpr long GAP_SPAN = 600;
constexpr long FREEZE_LEAST = 100;
// Freezes last 100 to 1799 ticks, as below() excludes its bound.
constexpr long FREEZE_SPAN = 1700;  // some freezes outlast the 1000-tick silence deadline, some do not
constexpr uint64_t KINDS = 4;

}  // namespace

uint64_t seeded_random::next() {
    constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
    constexpr uint64_t MIX_1 = 0xbf58476d1ce4e5b9ULL;
    constexpr uint64_t MIX_2 = 0x94d049bb133111ebULL;
    constexpr int SHIFT_1 = 30, SHIFT_2 = 27, SHIFT_3 = 31;
    uint64_t z = (state_ += GOLDEN);
    z = (z ^ (z >> SHIFT_1)) * MIX_1;
    z = (z ^ (z >> SHIFT_2)) * MIX_2;
    return z ^ (z >> SHIFT_3);
}

plan plan_for_seed(uint64_t seed) {
    seeded_random random(seed);
    plan p;
    p.seed = seed;
    // Gives 1 or 2, and the next draw can raise it to 3, so a plan is never empty.
    uint64_t count = 1 + random.below(MOST_DISRUPTIONS);
    if (random.below(ONE_IN_FOR_A_THIRD) == 0) count++;
    long at = static_cast<long>(random.below(FIRST_AT_SPAN));
    int freezes = 0;
    for (uint64_t i = 0; i < count; i++) {
        // A gap of 0 is possible, which puts two disruptions on the same tick.
        if (i > 0) at += static_cast<long>(random.below(GAP_SPAN));
        planned_action action;
        action.at_ticks = at;
        switch (random.below(KINDS)) {
        case 0: action.kind = disruption_kind::crash_process_1; break;
        case 1: action.kind = disruption_kind::kill_supervisor; break;
        case 2: action.kind = disruption_kind::freeze_supervisor; break;
        default:
            action.kind = disruption_kind::kill_job;
            action.label = KILL_TARGETS[random.below(KILL_TARGETS.size())];
            break;
        }
        if (action.kind == disruption_kind::freeze_supervisor) {
            // Numbering starts at 1 because 0 marks an action that is no freeze.
            action.freeze = ++freezes;
            // Copied after the number is set, so both halves share it. A freeze at 200 with a draw
            // of 900 thaws at 200 + 100 + 900 = 1200.
            planned_action thaw = action;
            thaw.kind = disruption_kind::thaw_supervisor;
            thaw.at_ticks = at + FREEZE_LEAST + static_cast<long>(random.below(FREEZE_SPAN));
            p.actions.push_back(thaw);
        }
        p.actions.push_back(action);
    }
    // Needed because a thaw is pushed before its freeze and may fall after later disruptions.
    // Stability keeps actions on one tick in push order, so ties come out the same everywhere.
    std::stable_sort(p.actions.begin(), p.actions.end(),
                     [](const planned_action& a, const planned_action& b) { return a.at_ticks < b.at_ticks; });
    return p;
}

std::string describe(const plan& p) {
    std::string out;
    for (const auto& action : p.actions) {
        if (!out.empty()) out += ", ";
        out += name_of(action.kind);
        if (!action.label.empty()) out += " " + action.label;
        if (action.freeze != 0) out += " #" + std::to_string(action.freeze);
        out += " at " + std::to_string(action.at_ticks);
    }
    return out;
}

}  // namespace chaos

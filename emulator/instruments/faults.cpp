/*
 * Turns the text of a --fault option into a rule, then works out at a call's entry what the rules
 * do to that call. parse_fault gives either one filled fault_rule or an error text and no rule.
 * apply_faults runs a call past the whole list, and fault_strikes advances each rule's own count
 * on the way, so the same rules must be passed in again for the next call.
 */
#include "instruments/faults.h"

#include "calls/call_table.h"
#include "core/whole_number.h"

namespace tyxemu {

namespace {

constexpr std::string_view CRASH = "crash";
constexpr std::string_view CRASH_AFTER = "crash-after";

fault_parse refuse(const std::string& text, const std::string& why) {
    return {std::nullopt, "bad --fault '" + text + "': " + why};
}

}  // namespace

fault_parse parse_fault(const std::string& text) {
    std::size_t colon = text.find(':');
    // The search for = starts at the colon, so one inside the program name is not taken for the
    // separator. In tyxinitd:write=-1@3 the colon is at 8 and = at 14, which leaves the five
    // letters of write between them.
    std::size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos || colon == 0)
        return refuse(text, "expected PROGRAM:CALL=ACTION[@N]");
    fault_rule rule;
    rule.text = text;
    rule.program = text.substr(0, colon);
    std::string call = text.substr(colon + 1, equals - colon - 1);
    const call_row* row = find_call(std::string_view(call));
    if (row == nullptr) return refuse(text, "no call named " + call);
    rule.number = row->number;

    std::string action = text.substr(equals + 1);
    // The count is cut off before the action is read: -1@3 gives nth 3 and the action -1. Without
    // an @ nth stays 0.
    std::size_t at = action.find('@');
    if (at != std::string::npos) {
        auto nth = whole_number<int64_t>(action.substr(at + 1));
        if (!nth || *nth < 1) return refuse(text, "N must be 1 or more");
        rule.nth = *nth;
        action = action.substr(0, at);
    }
    constexpr std::string_view SHORT_PREFIX = "short:";
    if (action.compare(0, SHORT_PREFIX.size(), SHORT_PREFIX) == 0) {
        if (row->name != "sys_write") return refuse(text, "only a write can be short");
        auto bytes = whole_number<int64_t>(action.substr(SHORT_PREFIX.size()));
        if (!bytes || *bytes < 0) return refuse(text, "a short write takes a byte count of 0 or more");
        rule.kind = fault_kind::short_write;
        rule.value = *bytes;
        return {rule, ""};
    }
    if (action == CRASH || action == CRASH_AFTER) {
        if (action == CRASH_AFTER && row->becomes.comes_back == linux_return::never)
            return refuse(text, "an exit never returns: use crash");
        rule.kind = action == CRASH ? fault_kind::crash : fault_kind::crash_after;
        rule.value = 0;
        return {rule, ""};
    }
    auto result = whole_number<int64_t>(action);
    if (!result)
        return refuse(text, "the action must be a negative RESULT, short:BYTES, crash or crash-after");
    if (*result >= 0) return refuse(text, "the result must be negative");
    rule.value = *result;
    return {rule, ""};
}

bool fault_strikes(fault_rule& rule, const std::string& program, int32_t number) {
    if (number != rule.number) return false;
    if (rule.program != "*" && rule.program != program) return false;
    rule.seen++;
    // seen only grows, so a rule with nth 3 strikes once, at its third match.
    return rule.nth == 0 || rule.seen == rule.nth;
}

call_faults apply_faults(std::vector<fault_rule>& rules, const std::string& program, int32_t number,
                         int64_t& byte_count) {
    call_faults out;
    std::string crash_note;
    auto add_note = [&](const fault_rule& rule) { out.note += (out.note.empty() ? "fault " : "; fault ") + rule.text; };
    // The loop has no early exit: a rule left out here would miss this call in its count.
    for (auto& rule : rules) {
        if (!fault_strikes(rule, program, number)) continue;
        switch (rule.kind) {
        case fault_kind::crash:
            if (crash_note.empty()) crash_note = "fault " + rule.text;
            break;
        case fault_kind::crash_after:
            if (!out.crash_after.empty()) break;
            out.crash_after = rule.text;
            add_note(rule);
            break;
        case fault_kind::short_write:
            // Several cuts leave the smallest: 500 bytes under limits of 100 and 200 become 100. A
            // count already within the limit stays as it is.
            if (out.effect == fault_effect::none && byte_count > rule.value) byte_count = rule.value;
            add_note(rule);
            break;
        case fault_kind::fail:
            if (out.effect != fault_effect::none) break;
            out.result = rule.value;
            out.effect = fault_effect::fail;
            add_note(rule);
            break;
        }
    }
    if (crash_note.empty()) return out;
    // Only the first crash rule is named; the notes of the other rules go, because the call does
    // not get as far as their effects.
    out.note = crash_note;
    out.crash_after.clear();
    out.effect = fault_effect::crash;
    return out;
}

}  // namespace tyxemu

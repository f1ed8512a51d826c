/*
 * Writes the lines of the trace and reads them back. A writer makes a body with event_text or
 * call_text and puts it behind tick, pid and program with line_text. parse_line goes the other way
 * with a cursor, at, that the reading helpers move past what they have taken; the body is an event
 * if it starts with the event mark, and otherwise goes to read_call. Both directions use the same
 * marks, so a change to one changes the written and the accepted form together.
 */
#include "trace_format/trace_line.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "trace_format/escapes.h"
#include "trace_format/hex_digits.h"

namespace trace_format {

namespace {

constexpr char FIELD_SEPARATOR = ' ';
constexpr std::string_view EVENT_MARK = "-- ";
constexpr std::string_view CALL_PREFIX = "sys_";
constexpr std::string_view RESULT_MARK = " = ";
constexpr std::string_view NOT_RETURNED = "?";
constexpr std::string_view HEX_PREFIX = "0x";
constexpr std::string_view NOTE_OPEN = " (";
constexpr char NOTE_CLOSE = ')';
constexpr char ARGUMENTS_OPEN = '(';
constexpr char ARGUMENTS_CLOSE = ')';
constexpr char LIST_OPEN = '[';
constexpr char LIST_CLOSE = ']';
constexpr int HEX_DIGIT_BITS = 4;
constexpr std::size_t MAX_HEX_DIGITS = 16;

bool skip(std::string_view text, std::size_t& at, std::string_view expected) {
    // at may equal the text's size, where no mark matches, but must not pass it: substr would
    // throw.
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
}

// A decimal number at text[at], up to the first character that is not of it.
template <typename T>
std::optional<T> number_at(std::string_view text, std::size_t& at) {
    T value{};
    // from_chars takes no leading space or plus sign, and a number too large for T is an error, so
    // neither gives a value.
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// A hex number at text[at] ("0x..."), of a size that a result can have.
std::optional<int64_t> hex_number_at(std::string_view text, std::size_t& at) {
    if (!skip(text, at, HEX_PREFIX)) return std::nullopt;
    uint64_t value = 0;
    std::size_t digits = at;
    for (int digit; at < text.size() && (digit = hex_digit_value(text[at])) != NOT_A_HEX_DIGIT; at++)
        value = (value << HEX_DIGIT_BITS) | static_cast<uint64_t>(digit);
    // The digits are counted after the loop, since a seventeenth has already pushed the first out
    // of value; leading zeros count too.
    if (at == digits || at - digits > MAX_HEX_DIGITS) return std::nullopt;
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
}

// The arguments of a call, from just after its "(" to the ")" that closes
// it (at is left on it). A quoted argument is a whole quoted string, maybe
// cut; inside a list or a "(bad)" only the nesting is followed, and quotes
// are skipped whole so that a ", " or ")" in them ends nothing.
bool read_arguments(std::string_view text, std::size_t& at, std::vector<std::string>& arguments) {
    if (at < text.size() && text[at] == ARGUMENTS_CLOSE) return true;
    for (;;) {
        std::size_t start = at;
        if (at < text.size() && text[at] == '"') {
            if (!read_quoted(text, at)) return false;
            skip(text, at, CUT_MARK);
        } else {
            int depth = 0;
            while (at < text.size()) {
                char c = text[at];
                if (c == '"') {
                    if (!read_quoted(text, at)) return false;
                    continue;
                }
                // In "[3, 4], 0x10 (bad)" the first ", " is met at depth 1 and passed over, the
                // second at depth 0 and ends the argument; the ")" of "(bad)" is met at depth 1
                // and passed over likewise.
                if (depth == 0 && (c == ARGUMENTS_CLOSE || text.substr(at, ARGUMENT_SEPARATOR.size()) == ARGUMENT_SEPARATOR))
                    break;
                if (c == ARGUMENTS_OPEN || c == LIST_OPEN) depth++;
                // Only a "]" can take depth below zero here, as a ")" at depth 0 has ended the
                // argument above.
                if ((c == ARGUMENTS_CLOSE || c == LIST_CLOSE) && --depth < 0) return false;
                at++;
            }
        }
        // An empty argument is refused, as in "(3, )", and so is a text that ends before the
        // closing parenthesis.
        if (at == start || at >= text.size()) return false;
        arguments.emplace_back(text.substr(start, at - start));
        if (text[at] == ARGUMENTS_CLOSE) return true;
        if (!skip(text, at, ARGUMENT_SEPARATOR)) return false;
    }
}

bool is_name_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "sys_NAME(ARG, ...) = RESULT[ (NOTE)]", into line.
bool read_call(std::string_view text, trace_line& line) {
    // line is filled as the reading goes, so after a failure it holds a part; parse_line then
    // returns nothing.
    std::size_t at = 0;
    while (at < text.size() && is_name_character(text[at])) at++;
    line.call = std::string(text.substr(0, at));
    if (line.call.rfind(CALL_PREFIX, 0) != 0 || !skip(text, at, std::string_view(&ARGUMENTS_OPEN, 1))) return false;
    if (!read_arguments(text, at, line.arguments)) return false;
    at++;  // the ")"
    if (!skip(text, at, RESULT_MARK)) return false;
    if (!skip(text, at, NOT_RETURNED)) {
        // The prefix tells the two forms apart: "0x10" gives 16 with address_result set, "-2"
        // gives -2 without it.
        line.address_result = text.substr(at, HEX_PREFIX.size()) == HEX_PREFIX;
        line.result = line.address_result ? hex_number_at(text, at) : number_at<int64_t>(text, at);
        if (!line.result) return false;
    }
    if (at == text.size()) return true;
    // At least two characters must be left, one of note and the ")", so " ()" is refused. The last
    // character of the text closes the note, which may hold parentheses itself.
    if (!skip(text, at, NOTE_OPEN) || text.size() - at < 2 || text.back() != NOTE_CLOSE) return false;
    line.note = std::string(text.substr(at, text.size() - at - 1));
    return true;
}

}  // namespace

std::string hex(uint64_t value) {
    std::string digits;
    // The lowest digit comes first and later ones go in front: 26 gives a, then 1, so 0x1a. The
    // body runs once even for 0, which gives 0x0.
    do {
        digits.insert(digits.begin(), HEX_DIGITS[value % HEX_BASE]);
        value /= HEX_BASE;
    } while (value != 0);
    return std::string(HEX_PREFIX) + digits;
}

std::string event_text(std::string_view event) { return std::string(EVENT_MARK) + std::string(event); }

std::string call_text(std::string_view call, std::string_view arguments, std::optional<int64_t> result,
                      bool address_result, std::string_view note) {
    std::string text = std::string(call) + ARGUMENTS_OPEN + std::string(arguments) + ARGUMENTS_CLOSE + std::string(RESULT_MARK);
    if (!result) text += NOT_RETURNED;
    else if (address_result) text += hex(static_cast<uint64_t>(*result));
    else text += std::to_string(*result);
    if (!note.empty()) text += std::string(NOTE_OPEN) + std::string(note) + NOTE_CLOSE;
    return text;
}

std::string line_text(uint64_t tick, int32_t pid, std::string_view program, std::string_view body) {
    std::string text = std::to_string(tick) + FIELD_SEPARATOR + std::to_string(pid) + FIELD_SEPARATOR;
    // parse_line ends the program at the first space, so a name must hold none to read back.
    text += program.empty() ? NO_PROGRAM : program;
    text += FIELD_SEPARATOR;
    text += body;
    return text;
}

std::optional<trace_line> parse_line(std::string_view text) {
    trace_line line;
    std::size_t at = 0;
    auto tick = number_at<int64_t>(text, at);
    if (!tick || *tick < 0 || !skip(text, at, std::string_view(&FIELD_SEPARATOR, 1))) return std::nullopt;
    auto pid = number_at<int32_t>(text, at);
    if (!pid || !skip(text, at, std::string_view(&FIELD_SEPARATOR, 1))) return std::nullopt;
    line.tick = *tick;
    line.pid = *pid;
    std::size_t program_end = text.find(FIELD_SEPARATOR, at);
    if (program_end == std::string_view::npos || program_end == at) return std::nullopt;
    line.program = std::string(text.substr(at, program_end - at));
    std::string_view body = text.substr(program_end + 1);
    line.body = std::string(body);
    if (body.substr(0, EVENT_MARK.size()) == EVENT_MARK) {
        line.event = std::string(body.substr(EVENT_MARK.size()));
        if (line.event.empty()) return std::nullopt;
        return line;
    }
    if (!read_call(body, line)) return std::nullopt;
    return line;
}

}  // namespace trace_format

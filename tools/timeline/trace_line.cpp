/*
 * Parses a trace line into its fields and decodes quoted arguments back into bytes.
 * parse_trace_line eats the text from the left with next_word, then either keeps the rest as an
 * event or hands what follows the opening parenthesis to split_arguments. Arguments stay as
 * written there; a caller that wants the bytes passes one to unquote. Both public functions answer
 * malformed input with nullopt and keep no state between calls.
 */
#include "tools/timeline/trace_line.h"

#include <charconv>

namespace timeline {

namespace {

constexpr std::string_view CALL_PREFIX = "sys_";
constexpr std::string_view EVENT_PREFIX = "-- ";
constexpr std::string_view RESULT_SEPARATOR = " = ";
constexpr std::string_view CUT_MARK = "...";
constexpr int HEX_DIGITS = 2;
constexpr int HEX_BASE = 16;

// from_chars must stop exactly at the end of the word, so "12x", an empty word and a number too
// big for T are refused.
template <typename T>
bool read_number(std::string_view text, T& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// The next space-separated word, and text moves past it.
std::string_view next_word(std::string_view& text) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    // Two spaces in a row give an empty word, which read_number refuses as a tick or pid.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    return word;
}

// Splits "a, "b, c", [1, 2]" at the commas outside quotes and brackets, up
// to the closing parenthesis; returns where that parenthesis is, or npos.
size_t split_arguments(std::string_view text, std::vector<std::string>& args) {
    std::string current;
    bool in_quotes = false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_quotes) {
            current += c;
            // The character after a backslash is copied with it, so the quote in \" does not end
            // the string.
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') in_quotes = false;
            continue;
        }
        if (c == '"') in_quotes = true;
        if (c == '[') depth++;
        if (c == ']') depth--;
        if (depth == 0 && (c == ',' || c == ')')) {
            // An empty piece counts before a comma but not before the parenthesis, so "()" gives
            // no arguments.
            if (!current.empty() || c == ',') args.push_back(current);
            current.clear();
            if (c == ')') return i;
            if (i + 1 < text.size() && text[i + 1] == ' ') i++;
            continue;
        }
        current += c;
    }
    return std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<trace_line> parse_trace_line(std::string_view text) {
    trace_line line;
    if (!read_number(next_word(text), line.tick) || !read_number(next_word(text), line.pid)) return std::nullopt;
    line.program = std::string(next_word(text));
    if (line.program.empty()) return std::nullopt;
    if (text.substr(0, EVENT_PREFIX.size()) == EVENT_PREFIX) {
        line.is_event = true;
        line.event = std::string(text.substr(EVENT_PREFIX.size()));
        return line;
    }
    size_t open = text.find('(');
    // The prefix holds no parenthesis, so once it matches, open is at least 4 and the length below
    // cannot wrap.
    if (text.substr(0, CALL_PREFIX.size()) != CALL_PREFIX || open == std::string_view::npos) return std::nullopt;
    line.call = std::string(text.substr(CALL_PREFIX.size(), open - CALL_PREFIX.size()));
    std::string_view rest = text.substr(open + 1);
    size_t close = split_arguments(rest, line.args);
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(close + 1);
    if (rest.substr(0, RESULT_SEPARATOR.size()) != RESULT_SEPARATOR) return std::nullopt;
    rest = rest.substr(RESULT_SEPARATOR.size());
    line.result = std::string(next_word(rest));
    // For "-1 (ENOENT)" the result is "-1" and the note "ENOENT"; a tail of another shape is
    // dropped and the line is still accepted.
    if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')') line.note = std::string(rest.substr(1, rest.size() - 2));
    return line;
}

std::optional<quoted_bytes> unquote(std::string_view argument) {
    quoted_bytes out;
    // The quote before the dots tells a cut from dots inside the string: "ab"... is cut, "ab..."
    // is not.
    if (argument.size() >= CUT_MARK.size() + 2 && argument.substr(argument.size() - CUT_MARK.size()) == CUT_MARK &&
        argument[argument.size() - CUT_MARK.size() - 1] == '"') {
        out.cut = true;
        argument.remove_suffix(CUT_MARK.size());
    }
    if (argument.size() < 2 || argument.front() != '"' || argument.back() != '"') return std::nullopt;
    argument = argument.substr(1, argument.size() - 2);
    for (size_t i = 0; i < argument.size(); i++) {
        char c = argument[i];
        // A backslash with nothing after it is kept as a plain character.
        if (c != '\\' || i + 1 >= argument.size()) {
            out.bytes += c;
            continue;
        }
        char e = argument[++i];
        switch (e) {
        case 'n': out.bytes += '\n'; break;
        case 'r': out.bytes += '\r'; break;
        case 't': out.bytes += '\t'; break;
        case 'x': {
            // Both digits must lie within the text; \x41 gives 4 * 16 + 1 = 65.
            if (i + HEX_DIGITS >= argument.size()) return std::nullopt;
            int high = hex_value(argument[i + 1]);
            int low = hex_value(argument[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.bytes += static_cast<char>(high * HEX_BASE + low);
            i += HEX_DIGITS;
            break;
        }
        default: out.bytes += e; break;  // \" and \\ .
        }
    }
    return out;
}

}  // namespace timeline

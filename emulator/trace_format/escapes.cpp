/*
 * Turns bytes into the trace's quoted text and back. quote writes, read_quoted takes one quoted
 * string from a cursor in a longer text, and unquote uses it on a whole argument, allowing only a
 * cut mark after it. escape_letter and escaped_byte are each other's inverse, so an escape added
 * to one must go into the other or the text no longer reads back.
 */
#include "trace_format/escapes.h"

#include "trace_format/hex_digits.h"

namespace trace_format {

namespace {

constexpr char QUOTE = '"';
constexpr char ESCAPE = '\\';
constexpr char HEX_ESCAPE = 'x';
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE = 0x7f;
constexpr int NIBBLE_BITS = 4;
constexpr unsigned NIBBLE_MASK = 0xf;

// The escape letter of a byte with one of its own, or 0.
char escape_letter(unsigned char byte) {
    switch (byte) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case QUOTE: return QUOTE;
    case ESCAPE: return ESCAPE;
    default: return 0;
    }
}

// The byte of an escape letter, or nothing for a letter the trace never writes.
std::optional<char> escaped_byte(char letter) {
    switch (letter) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case QUOTE: return QUOTE;
    case ESCAPE: return ESCAPE;
    default: return std::nullopt;
    }
}

}  // namespace

std::string quote(std::string_view bytes, std::size_t limit) {
    std::string out(1, QUOTE);
    // The limit counts bytes, not characters written: 65 bytes at a limit of 64 show 64 and gain
    // the mark, and each may take four characters, as \x1b does.
    std::size_t shown = bytes.size() < limit ? bytes.size() : limit;
    for (std::size_t i = 0; i < shown; i++) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (char letter = escape_letter(byte)) {
            out += ESCAPE;
            out += letter;
        } else if (byte >= FIRST_PRINTABLE && byte < DELETE) {
            out += static_cast<char>(byte);
        } else {
            out += ESCAPE;
            out += HEX_ESCAPE;
            out += HEX_DIGITS[byte >> NIBBLE_BITS];
            out += HEX_DIGITS[byte & NIBBLE_MASK];
        }
    }
    out += QUOTE;
    if (shown < bytes.size()) out += CUT_MARK;
    return out;
}

std::optional<std::string> read_quoted(std::string_view text, std::size_t& at) {
    // at moves only when the closing quote is found, so a failed read leaves it where it was.
    if (at >= text.size() || text[at] != QUOTE) return std::nullopt;
    std::string out;
    for (std::size_t i = at + 1; i < text.size(); i++) {
        char c = text[i];
        if (c == QUOTE) {
            at = i + 1;
            return out;
        }
        if (c != ESCAPE) {
            out += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        if (text[i] == HEX_ESCAPE) {
            // \x4a gives 4 and 10, so 74, the letter J; a text that ends too early counts as a bad
            // digit.
            int high = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : NOT_A_HEX_DIGIT;
            int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : NOT_A_HEX_DIGIT;
            if (high == NOT_A_HEX_DIGIT || low == NOT_A_HEX_DIGIT) return std::nullopt;
            out += static_cast<char>(high * HEX_BASE + low);
            // i stands on the x: two steps reach the second digit, and the loop's own step passes
            // it.
            i += 2;
            continue;
        }
        auto byte = escaped_byte(text[i]);
        if (!byte) return std::nullopt;
        out += *byte;
    }
    return std::nullopt;
}

std::optional<quoted_bytes> unquote(std::string_view argument) {
    std::size_t at = 0;
    auto bytes = read_quoted(argument, at);
    if (!bytes) return std::nullopt;
    std::string_view rest = argument.substr(at);
    if (!rest.empty() && rest != CUT_MARK) return std::nullopt;
    return quoted_bytes{std::move(*bytes), !rest.empty()};
}

}  // namespace trace_format

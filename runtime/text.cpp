/*
 * Measures, copies and compares NUL-terminated bytes; the comparisons scan to the first difference
 * or the end, and the suffix test is one such comparison on the tail.
 */
#include "runtime.h"

int32_t text_len(const char* text) {
    int32_t length = 0;
    while (text[length] != '\0') length++;
    return length;
}

void copy_text(char* destination, const char* source, int32_t capacity) {
    int32_t copied = 0;
    while (source[copied] != '\0' && copied < capacity - 1) {
        destination[copied] = source[copied];
        copied++;
    }
    destination[copied] = '\0';
}

int32_t text_equal(const char* a, const char* b) {
    int32_t i = 0;
    while (a[i] != '\0' && a[i] == b[i]) i++;
    // The loop stops at the first difference or at the end of a, so this position decides: "ab"
    // against "abc" stops at 2, where NUL differs from 'c'.
    return a[i] == b[i] ? 1 : 0;
}

static unsigned char fold_ascii_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int32_t text_equal_nocase(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    int32_t i = 0;
    while (x[i] != '\0' && fold_ascii_letter(x[i]) == fold_ascii_letter(y[i])) i++;
    return fold_ascii_letter(x[i]) == fold_ascii_letter(y[i]) ? 1 : 0;
}

int32_t has_suffix(const char* text, const char* suffix) {
    int32_t n = text_len(text);
    int32_t m = text_len(suffix);
    if (m > n) return 0;
    // For "a.job" and ".job" this compares from index 1.
    return text_equal(text + (n - m), suffix);
}

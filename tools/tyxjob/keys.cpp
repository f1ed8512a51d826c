/*
 * Finds keys in the KEYS table by edit distance, either as an exact match in any letter case or as
 * a suggestion for a misspelling. Both searches return pointers into that constant table, so
 * callers own nothing and must accept null.
 */
#include "tools/tyxjob/keys.h"

#include <algorithm>
#include <vector>

namespace tyxjob {

namespace {

constexpr size_t MAX_SUGGESTION_EDITS = 2;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance, letter case of A-Z aside.
size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // One row serves as the whole table: diagonal keeps the previous row's value at j - 1,
        // which row[j - 1] has already lost. "Lable" against "Label" gives 2, two substitutions.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            size_t substitution = diagonal + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

const key_info* find_key(std::string_view name) {
    for (const key_info& key : KEYS)
        if (key.name.size() == name.size() && edits_between(key.name, name) == 0) return &key;
    return nullptr;
}

const key_info* nearest_key(std::string_view name) {
    const key_info* best = nullptr;
    size_t best_edits = MAX_SUGGESTION_EDITS + 1;
    for (const key_info& key : KEYS) {
        size_t edits = edits_between(key.name, name);
        // A short name is near nothing: "A" is one edit from nothing useful.
        if (edits < best_edits && edits < name.size()) {
            // The strict comparison lets the earlier table entry win a tie.
            best = &key;
            best_edits = edits;
        }
    }
    return best;
}

const char* text_field(const key_info& key, const job_spec& job) {
    // Label's array has another size, so key.text cannot point to it.
    if (key.name == "Label") return job.label;
    return key.text != nullptr ? job.*key.text : "";
}

}  // namespace tyxjob

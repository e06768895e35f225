/*
 * Turns a library result code or an errno into words by searching a tab-separated table held in
 * memory. The table is parsed on the first lookup and kept until the process ends; its rows are
 * views into that text. describe() picks the path: a nonzero errno goes through reason(), zero
 * through meaning(), and both try the operation's own rows before the "*" rows.
 */
#include "result_codes.h"

#include "errno_names.h"
#include "result_codes_table.h"

#include <cstring>

#include <charconv>
#include <vector>

namespace kestrelctl {
namespace {

struct Row {
    std::string_view operations; // comma-separated, or "*"
    std::string_view code;       // a number, or "status"
    std::string_view meaning;
};

std::vector<Row> parse_table() {
    std::vector<Row> rows;
    std::string_view rest = result_codes_tsv;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto tab1 = line.find('\t');
        // With no first tab, npos + 1 wraps to 0 and this search fails too, so the check below
        // covers both.
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string_view::npos || tab2 == std::string_view::npos) continue;
        rows.push_back(
            {line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return rows;
}

bool names(std::string_view list, std::string_view operation) {
    while (true) {
        const auto comma = list.find(',');
        // A whole name must match: rd_h4150 does not match an entry rd_h4150_block.
        if (list.substr(0, comma) == operation) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The whole field must be a number: "status", "5x" and an empty field all fail.
bool is_code(std::string_view field, int code) {
    int value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc{} && end == field.data() + field.size() && value == code;
}

// Empty operations means search each row's name list; "*" picks the rows for every operation. The
// first matching row wins, so table order counts.
const Row* find(std::string_view operations, std::string_view operation, auto&& matches_code) {
    static const std::vector<Row> rows = parse_table();
    for (const Row& row : rows)
        if ((operations.empty() ? names(row.operations, operation)
                                : row.operations == operations) &&
            matches_code(row.code))
            return &row;
    return nullptr;
}

} // namespace

std::string_view meaning(std::string_view operation, int code) {
    const auto exact = [code](std::string_view field) { return is_code(field, code); };
    if (const Row* row = find({}, operation, exact)) return row->meaning;
    // No row of the operation has this exact code, so a one-byte code falls back to its "status"
    // row, ahead of the general "*" rows.
    if (code >= 1 && code <= 255)
        if (const Row* row = find({}, operation, [](std::string_view f) { return f == "status"; }))
            return row->meaning;
    if (const Row* row = find("*", operation, exact)) return row->meaning;
    return "unknown result";
}

std::string reason(std::string_view operation, int err) {
    const std::string name = errno_name(err);
    const auto named = [&name](std::string_view field) { return field == name; };
    if (const Row* row = find({}, operation, named)) return std::string(row->meaning);
    if (const Row* row = find("*", operation, named)) return std::string(row->meaning);
    return std::strerror(err);
}

std::string describe(std::string_view operation, int code, int err) {
    std::string text(operation);
    text += ": result ";
    text += std::to_string(code);
    text += ": ";
    text += err != 0 ? reason(operation, err) : std::string(meaning(operation, code));
    return text;
}

} // namespace kestrelctl

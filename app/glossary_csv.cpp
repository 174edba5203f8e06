// Glossary CSV as spreadsheet programs read and write it.

#include <algorithm>

#include "app/glossary.h"
#include "app/languages.h"
#include "app/utf8.h"

namespace norvale {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

using Row = std::vector<std::string>;

// RFC 4180 with what spreadsheets add: LF or CRLF line ends, a quoted field
// holding commas, doubled quotes and line breaks.
std::vector<Row> read_csv(std::string_view text) {
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool quoted = false, any = false;
    auto end_field = [&] {
        row.push_back(std::move(field));
        field.clear();
    };
    auto end_row = [&] {
        end_field();
        rows.push_back(std::move(row));
        row.clear();
        any = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        any = true;
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else {
            field += c;
        }
    }
    if (any || !field.empty()) end_row();
    return rows;
}

std::string lowered(std::string_view text) {
    std::string out(trim_space(text));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool yes(std::string_view cell) {
    const auto v = lowered(cell);
    return v == "1" || v == "yes" || v == "y" || v == "true" || v == "x" || v == "o" || v == "예";
}

bool blank_row(const Row& row) {
    return std::all_of(row.begin(), row.end(),
                       [](const std::string& c) { return trim_space(c).empty(); });
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

GlossaryLoad glossary_from_csv(std::string_view text, std::string_view lang) {
    GlossaryLoad load;
    auto rows = read_csv(text);
    // The columns: named by a header row, else term and one rendering.
    std::vector<std::string> columns{"term", std::string(lang)};
    std::size_t first = 0;
    if (!rows.empty() && !rows[0].empty() && lowered(rows[0][0]) == "term") {
        columns.clear();
        for (const auto& cell : rows[0]) columns.push_back(lowered(cell));
        first = 1;
    }
    for (std::size_t r = first; r < rows.size(); ++r) {
        const Row& row = rows[r];
        if (blank_row(row)) continue;
        GlossaryEntry entry;
        for (std::size_t c = 0; c < row.size() && c < columns.size(); ++c) {
            if (columns[c] == "term")
                entry.term = row[c];
            else if (columns[c] == "keep")
                entry.keep = yes(row[c]);
            else if (!trim_space(row[c]).empty())
                entry.renderings[columns[c]] = row[c];
        }
        load.glossary.add(std::move(entry), load.skipped);
    }
    return load;
}

std::string glossary_csv(const Glossary& glossary) {
    std::vector<std::string_view> langs;
    for (const auto& l : LANGUAGES) {
        const bool used = std::any_of(
            glossary.entries.begin(), glossary.entries.end(),
            [&](const GlossaryEntry& e) { return e.renderings.count(std::string(l.code)) > 0; });
        if (used) langs.push_back(l.code);
    }
    std::string out(BOM);
    out += "term,keep";
    for (auto code : langs) out += "," + std::string(code);
    out += "\r\n";
    for (const auto& e : glossary.entries) {
        out += csv_field(e.term) + "," + (e.keep ? "yes" : "");
        for (auto code : langs) {
            const auto it = e.renderings.find(std::string(code));
            out += "," + (it == e.renderings.end() ? std::string() : csv_field(it->second));
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace norvale

#pragma once
// The user's glossary: names and terms the recognizer should hear and the
// translator render the way the user writes them. Kept in glossary.json beside
// settings.json; pasted lists and spreadsheet CSV files go through the same
// checks as the file.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/terms.h"

namespace norvale {

struct GlossaryEntry {
    std::string term;
    bool keep = false;  // "keep as is": every caption language shows the term itself
    std::map<std::string, std::string> renderings;  // caption language code -> rendering
    bool operator==(const GlossaryEntry&) const = default;
};

// A hand-written file may hold anything; beyond these an entry is skipped.
inline constexpr std::size_t MAX_GLOSSARY_ENTRIES = 2000;
inline constexpr std::size_t MAX_TERM_CHARS = 100;  // code points of a term or a rendering
// A glossary file larger than this is not read at all.
inline constexpr std::size_t MAX_GLOSSARY_BYTES = 4 * 1024 * 1024;

// What a load, a paste or an import left out, by reason.
struct GlossarySkips {
    std::size_t empty = 0;       // no term
    std::size_t duplicate = 0;   // the same term again (ASCII case ignored)
    std::size_t too_long = 0;    // a term longer than MAX_TERM_CHARS
    std::size_t over_limit = 0;  // beyond MAX_GLOSSARY_ENTRIES
    std::size_t malformed = 0;   // not an entry at all
    std::size_t renderings =
        0;  // renderings dropped from kept entries (unknown language, too long)
    std::size_t entries() const { return empty + duplicate + too_long + over_limit + malformed; }
    bool any() const { return entries() + renderings > 0; }
};

struct Glossary {
    std::vector<GlossaryEntry> entries;

    // Adds `entry` trimmed, unless it is empty, too long, a duplicate or one
    // too many; renderings in unknown languages or too long are dropped.
    // Returns whether it was added.
    bool add(GlossaryEntry entry, GlossarySkips& skips);

    // Every term, in order: what the recognizer is told to listen for.
    std::vector<std::string> terms() const;
    // The rules for a translation of `text` into `target`: entries that occur
    // in it and have a rendering for `target` or are kept as is; longer terms
    // first, so that "Grace Church" wins over "Grace"; at most MAX_RULES.
    TermRules rules_for(std::string_view text, std::string_view target) const;
    // The same for all of `texts` at once (a batch of subtitle lines).
    TermRules rules_for(const std::vector<std::string>& texts, std::string_view target) const;
};

struct GlossaryLoad {
    Glossary glossary;
    GlossarySkips skipped;
    bool unreadable = false;  // not JSON, not a glossary, or too large: nothing loaded
};

std::filesystem::path GLOSSARY_PATH();  // glossary.json in the config folder

// A missing file is an empty glossary with nothing skipped.
GlossaryLoad load_glossary(const std::filesystem::path& path = GLOSSARY_PATH());
GlossaryLoad parse_glossary(std::string_view json_text);
std::string glossary_json(const Glossary& glossary);
// Throws FileError.
void save_glossary(const Glossary& glossary, const std::filesystem::path& path = GLOSSARY_PATH());

// Pasted lines: one term a line; "term<TAB>rendering" (a spreadsheet's row)
// gives the rendering in `lang`. Blank lines are passed over.
GlossaryLoad glossary_from_lines(std::string_view text, std::string_view lang);

// CSV as spreadsheets write it (a BOM, CRLF, quoted fields with commas, quotes
// and line breaks). With a header row "term,keep,<codes>..." the columns are
// named; without one, the first column is the term and the second its
// rendering in `lang`.
GlossaryLoad glossary_from_csv(std::string_view text, std::string_view lang);
// The same layout, UTF-8 with a BOM and CRLF, so spreadsheets open it as is;
// one rendering column per language that any entry uses.
std::string glossary_csv(const Glossary& glossary);

}  // namespace norvale

#include "app/glossary.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/config.h"
#include "app/fileio.h"
#include "app/languages.h"
#include "app/utf8.h"

namespace norvale {
namespace {

using ojson = nlohmann::ordered_json;

bool known_language(std::string_view code) {
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                       [&](const Language& l) { return l.code == code; });
}

bool same_term(std::string_view a, std::string_view b) {
    return a.size() == b.size() && find_term(a, b) == 0;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF):
// anything else would be changed on the next save.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80         ? 1
                                : (b >> 5) == 6  ? 2
                                : (b >> 4) == 14 ? 3
                                : (b >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || i + len > text.size()) return false;
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) return false;
            c = (c << 6) | (n & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string trimmed(std::string_view text) {
    return std::string(trim_space(text));
}

}  // namespace

bool Glossary::add(GlossaryEntry entry, GlossarySkips& skips) {
    entry.term = trimmed(entry.term);
    if (entry.term.empty()) return ++skips.empty, false;
    if (!valid_utf8(entry.term)) return ++skips.malformed, false;
    if (count_code_points(entry.term) > MAX_TERM_CHARS) return ++skips.too_long, false;
    for (const auto& e : entries)
        if (same_term(e.term, entry.term)) return ++skips.duplicate, false;
    if (entries.size() >= MAX_GLOSSARY_ENTRIES) return ++skips.over_limit, false;
    for (auto it = entry.renderings.begin(); it != entry.renderings.end();) {
        it->second = trimmed(it->second);
        const bool sound = known_language(it->first) && valid_utf8(it->second) &&
                           count_code_points(it->second) <= MAX_TERM_CHARS;
        if (!sound) ++skips.renderings;
        it = sound && !it->second.empty() ? std::next(it) : entry.renderings.erase(it);
    }
    entries.push_back(std::move(entry));
    return true;
}

std::vector<std::string> Glossary::terms() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.term);
    return out;
}

TermRules Glossary::rules_for(std::string_view text, std::string_view target) const {
    return rules_for(std::vector<std::string>{std::string(text)}, target);
}

TermRules Glossary::rules_for(const std::vector<std::string>& texts,
                              std::string_view target) const {
    std::vector<const GlossaryEntry*> found;
    for (const auto& e : entries) {
        const auto rendering = e.renderings.find(std::string(target));
        if (!e.keep && rendering == e.renderings.end()) continue;
        if (std::any_of(texts.begin(), texts.end(),
                        [&](const std::string& t) { return find_term(e.term, t).has_value(); }))
            found.push_back(&e);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto* a, const auto* b) {
        return count_code_points(a->term) > count_code_points(b->term);
    });
    TermRules rules;
    std::size_t chars = 0;
    for (const auto* e : found) {
        if (rules.size() == MAX_RULES) break;
        const auto it = e->renderings.find(std::string(target));
        TermRule rule{e->term, e->keep || it == e->renderings.end() ? e->term : it->second};
        chars += count_code_points(rule.term) + count_code_points(rule.rendering);
        if (chars > MAX_RULES_CHARS) break;
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::filesystem::path GLOSSARY_PATH() {
    return app_dir() / "glossary.json";
}

GlossaryLoad parse_glossary(std::string_view json_text) {
    GlossaryLoad load;
    const auto doc = ojson::parse(json_text, nullptr, /*allow_exceptions=*/false);
    const auto list = doc.is_object() ? doc.find("entries") : doc.end();
    if (!doc.is_object() || list == doc.end() || !list->is_array()) {
        load.unreadable = true;
        return load;
    }
    for (const auto& item : *list) {
        const auto term = item.is_object() ? item.find("term") : item.end();
        if (!item.is_object() || term == item.end() || !term->is_string()) {
            ++load.skipped.malformed;
            continue;
        }
        GlossaryEntry entry;
        entry.term = term->get<std::string>();
        if (const auto keep = item.find("keep"); keep != item.end() && keep->is_boolean())
            entry.keep = keep->get<bool>();
        if (const auto r = item.find("renderings"); r != item.end() && r->is_object()) {
            for (const auto& [lang, text] : r->items()) {
                if (text.is_string())
                    entry.renderings[lang] = text.get<std::string>();
                else
                    ++load.skipped.renderings;
            }
        }
        load.glossary.add(std::move(entry), load.skipped);
    }
    return load;
}

GlossaryLoad load_glossary(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > MAX_GLOSSARY_BYTES) return {{}, {}, true};
    const auto text = read_file(path);
    if (!text) return {};
    return parse_glossary(*text);
}

std::string glossary_json(const Glossary& glossary) {
    ojson list = ojson::array();
    for (const auto& e : glossary.entries) {
        ojson renderings = ojson::object();
        for (const auto& [lang, text] : e.renderings) renderings[lang] = text;
        list.push_back({{"term", e.term}, {"keep", e.keep}, {"renderings", renderings}});
    }
    ojson doc;
    doc["entries"] = std::move(list);
    return doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

void save_glossary(const Glossary& glossary, const std::filesystem::path& path) {
    write_file_atomic(path, to_platform_newlines(glossary_json(glossary)));
}

GlossaryLoad glossary_from_lines(std::string_view text, std::string_view lang) {
    GlossaryLoad load;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (trim_space(line).empty()) continue;
        GlossaryEntry entry;
        const auto tab = line.find('\t');
        entry.term = std::string(line.substr(0, tab));
        if (tab != std::string_view::npos) {
            const auto rest = line.substr(tab + 1);
            entry.renderings[std::string(lang)] = std::string(rest.substr(0, rest.find('\t')));
        }
        load.glossary.add(std::move(entry), load.skipped);
    }
    return load;
}

}  // namespace norvale

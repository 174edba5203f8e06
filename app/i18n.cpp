#include "app/i18n.h"

#include <atomic>
#include <charconv>
#include <cstdio>

namespace norvale {
namespace {

enum class Lang { ko, en };
std::atomic<Lang> current_lang{Lang::ko};

const TextArg* find_arg(std::initializer_list<TextArg> args, std::string_view name) {
    for (const auto& a : args)
        if (a.name == name) return &a;
    return nullptr;
}

// Shortest text that reads back as the same number, always with a fraction part.
std::string plain_decimal(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 'n': inf and nan
    return s;
}

double as_double(const TextArg::Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
    return 0.0;
}

std::string format_value(const TextArg::Value& v, std::string_view spec) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    char buf[64];
    if (spec == "g") {
        std::snprintf(buf, sizeof buf, "%g", as_double(v));
        return buf;
    }
    if (spec == "02d") {
        const long long n = std::holds_alternative<long long>(v)
                                ? std::get<long long>(v)
                                : static_cast<long long>(std::get<double>(v));
        std::snprintf(buf, sizeof buf, "%02lld", n);
        return buf;
    }
    if (const auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    return plain_decimal(std::get<double>(v));
}

std::string fill(std::string_view text, std::initializer_list<TextArg> args) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find('{', pos);
        const auto close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const auto inner = text.substr(open + 1, close - open - 1);
        const auto colon = inner.find(':');
        const auto name = inner.substr(0, colon);
        const auto spec =
            colon == std::string_view::npos ? std::string_view{} : inner.substr(colon + 1);
        if (const auto* arg = find_arg(args, name)) {
            out += format_value(arg->value, spec);
        } else {
            out.append(
                text.substr(open, close - open + 1));  // value left out: keep the placeholder
        }
        pos = close + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

}  // namespace

void set_lang(std::string_view lang) {
    current_lang = lang == "en" ? Lang::en : Lang::ko;
}

std::string_view get_lang() {
    return current_lang.load() == Lang::en ? "en" : "ko";
}

std::string t(std::string_view key, std::initializer_list<TextArg> args) {
    const auto& table = text_table();
    std::string_view text = key;
    if (const auto it = table.find(key); it != table.end()) {
        const auto& pair = it->second;
        const auto wanted = current_lang.load() == Lang::en ? pair.en : pair.ko;
        text = !wanted.empty() ? wanted : !pair.ko.empty() ? pair.ko : key;
    }
    if (args.size() == 0) return std::string(text);
    return fill(text, args);
}

}  // namespace norvale

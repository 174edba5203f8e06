#include "app/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "app/credential_store.h"
#include "app/fileio.h"

namespace norvale {
namespace {

struct EnvDefaults {
    std::string stt_provider = "deepgram";
    std::string deepgram_model = "nova-3";
    std::string openai_stt_model = "gpt-4o-mini-transcribe";
    std::string translate_model = "gpt-4.1-nano";
};

std::mutex env_defaults_mutex;
std::optional<EnvDefaults> env_defaults_snapshot;

// A set variable gives its value even when empty; only an unset one falls back.
void take_env(std::string& out, const char* name) {
    if (const char* v = std::getenv(name)) out = v;
}

EnvDefaults current_env_defaults() {
    std::lock_guard lock(env_defaults_mutex);
    if (!env_defaults_snapshot) {
        EnvDefaults d;
        take_env(d.stt_provider, "STT_PROVIDER");
        take_env(d.deepgram_model, "DEEPGRAM_MODEL");
        take_env(d.openai_stt_model, "OPENAI_STT_MODEL");
        take_env(d.translate_model, "TRANSLATE_MODEL");
        env_defaults_snapshot = d;
    }
    return *env_defaults_snapshot;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool valid_env_name(std::string_view key) {
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// One .env line as KEY and value; nothing for blanks, comments and malformed lines.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] == '#') return std::nullopt;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = trim(line.substr(0, eq));
    if (!valid_env_name(key)) return std::nullopt;
    auto value = trim(line.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        const auto close = value.find(value[0], 1);
        if (close == std::string_view::npos) return std::nullopt;
        const auto rest = trim(value.substr(close + 1));
        if (!rest.empty() && rest[0] != '#') return std::nullopt;
        value = value.substr(1, close - 1);
    } else if (const auto hash = value.find(" #"); hash != std::string_view::npos) {
        value = trim(value.substr(0, hash));  // trailing comment
    }
    return std::pair{std::string(key), std::string(value)};
}

using Member =
    std::variant<std::optional<int> Settings::*, std::string Settings::*, int Settings::*,
                 bool Settings::*, double Settings::*, std::vector<std::string> Settings::*>;
struct Field {
    std::string_view name;
    Member member;
};

// The order here is the order of settings.json.
const std::array<Field, 24> FIELDS{{
    {"input_device", &Settings::input_device},
    {"source_lang", &Settings::source_lang},
    {"target_lang", &Settings::target_lang},
    {"stt_provider", &Settings::stt_provider},
    {"deepgram_model", &Settings::deepgram_model},
    {"openai_stt_model", &Settings::openai_stt_model},
    {"translate_model", &Settings::translate_model},
    {"screen_index", &Settings::screen_index},
    {"position", &Settings::position},
    {"font_size", &Settings::font_size},
    {"show_source", &Settings::show_source},
    {"max_lines", &Settings::max_lines},
    {"clear_after_sec", &Settings::clear_after_sec},
    {"overlay_opacity", &Settings::overlay_opacity},
    {"margin_px", &Settings::margin_px},
    {"ui_lang", &Settings::ui_lang},
    {"silence_pause_min", &Settings::silence_pause_min},
    {"silence_threshold", &Settings::silence_threshold},
    {"deepgram_api_key", &Settings::deepgram_api_key},
    {"openai_api_key", &Settings::openai_api_key},
    {"caption_page_port", &Settings::caption_page_port},
    {"subtitle_formats", &Settings::subtitle_formats},
    {"extra_target_langs", &Settings::extra_target_langs},
    {"input_source", &Settings::input_source},
}};

bool fits_int(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<unsigned long long>() <= INT32_MAX;
    if (v.is_number_integer()) {
        const auto n = v.get<long long>();
        return n >= INT32_MIN && n <= INT32_MAX;
    }
    return false;
}

// Sets the field from a JSON value of a fitting type; other values leave the default.
void assign(Settings& s, const Member& member, const nlohmann::json& v) {
    std::visit(
        [&](auto ptr) {
            using T = std::remove_cvref_t<decltype(s.*ptr)>;
            if constexpr (std::is_same_v<T, std::optional<int>>) {
                if (v.is_null())
                    s.*ptr = std::nullopt;
                else if (fits_int(v))
                    s.*ptr = v.get<int>();
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (v.is_string()) s.*ptr = v.get<std::string>();
            } else if constexpr (std::is_same_v<T, int>) {
                if (fits_int(v)) s.*ptr = v.get<int>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (v.is_boolean()) s.*ptr = v.get<bool>();
            } else if constexpr (std::is_same_v<T, double>) {
                if (v.is_number()) s.*ptr = v.get<double>();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (!v.is_array()) return;
                (s.*ptr).clear();
                for (const auto& item : v)
                    if (item.is_string()) (s.*ptr).push_back(item.get<std::string>());
            }
        },
        member);
}

nlohmann::ordered_json value_of(const Settings& s, const Member& member) {
    return std::visit(
        [&](auto ptr) -> nlohmann::ordered_json {
            using T = std::remove_cvref_t<decltype(s.*ptr)>;
            if constexpr (std::is_same_v<T, std::optional<int>>) {
                const auto& o = s.*ptr;
                return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json(nullptr);
            } else {
                return s.*ptr;
            }
        },
        member);
}

bool is_secret(std::string_view name) {
    return name == DG_KEY_ENTRY || name == OA_KEY_ENTRY;
}

std::filesystem::path executable_dir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::current_path(ec) : exe.parent_path();
    }();
    return dir;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

AppFolders decide_app_folders(const FolderFacts& f) {
    if (!f.app_dir_override.empty()) return {f.app_dir_override, f.app_dir_override};
    if (f.source_root) return {*f.source_root, *f.source_root};
    if (f.exe_dir_writable && !f.installed_marker) return {f.exe_dir, f.exe_dir};
    // XDG base directories: a relative value is invalid and ignored.
    const auto base = [&](const std::string& xdg, const char* fallback) {
        const std::filesystem::path p(xdg);
        return (p.is_absolute() ? p : std::filesystem::path(f.home) / fallback) / "norvale";
    };
    return {base(f.xdg_config_home, ".config"), base(f.xdg_data_home, ".local/share"), true};
}

FolderFacts current_folder_facts() {
    const auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    FolderFacts f;
    f.app_dir_override = env("NORVALE_APP_DIR");
    f.exe_dir = executable_dir();
#if defined(NORVALE_BUILD_ROOT) && defined(NORVALE_SOURCE_ROOT)
    if (is_within(f.exe_dir, NORVALE_BUILD_ROOT) && std::filesystem::exists(NORVALE_SOURCE_ROOT))
        f.source_root = NORVALE_SOURCE_ROOT;
#endif
    std::error_code ec;
    f.installed_marker =
        std::filesystem::exists(f.exe_dir.parent_path() / "share/norvale/installed", ec);
    f.exe_dir_writable = ::access(f.exe_dir.c_str(), W_OK) == 0;
    f.xdg_config_home = env("XDG_CONFIG_HOME");
    f.xdg_data_home = env("XDG_DATA_HOME");
    f.home = env("HOME");
    if (f.home.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) f.home = pw->pw_dir;
    return f;
}

void make_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    make_private_dirs(dir.parent_path());
    ::mkdir(dir.c_str(), 0700);  // a failure shows at the first write, with its reason
}

namespace {

AppFolders folders() {
    auto f = decide_app_folders(current_folder_facts());
    if (f.per_user) {
        make_private_dirs(f.config);
        make_private_dirs(f.data);
    }
    return f;
}

}  // namespace

std::filesystem::path app_dir() {
    return folders().config;
}

std::filesystem::path data_dir() {
    return folders().data;
}

std::string deployment_value(std::string_view name) {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str()); v && *v) return v;
    if (const auto text = read_file(app_dir() / "deployment.json")) {
        try {
            const auto doc = nlohmann::json::parse(*text);
            if (const auto it = doc.find(key);
                doc.is_object() && it != doc.end() && it->is_string())
                return it->get<std::string>();
        } catch (const nlohmann::json::exception&) {
        }
    }
    return {};
}

std::filesystem::path SETTINGS_PATH() {
    return app_dir() / "settings.json";
}

std::map<std::string, std::string> parse_env_text(std::string_view text) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (auto kv = parse_env_line(text.substr(pos, end - pos))) values[kv->first] = kv->second;
        pos = end + 1;
    }
    return values;
}

void load_env_file() {
    if (const auto text = read_file(app_dir() / ".env")) {
        // The process environment beats the file.
        for (const auto& [key, value] : parse_env_text(*text))
            if (!std::getenv(key.c_str())) ::setenv(key.c_str(), value.c_str(), 0);
    }
    take_env_defaults();
}

void take_env_defaults() {
    {
        std::lock_guard lock(env_defaults_mutex);
        env_defaults_snapshot.reset();
    }
    current_env_defaults();
}

Settings::Settings() {
    const auto d = current_env_defaults();
    stt_provider = d.stt_provider;
    deepgram_model = d.deepgram_model;
    openai_stt_model = d.openai_stt_model;
    translate_model = d.translate_model;
}

Settings Settings::load(Keys keys) {
    Settings s;
    if (const auto text = read_file(SETTINGS_PATH())) {
        try {
            const auto doc = nlohmann::json::parse(*text);
            if (doc.is_object()) {
                for (const auto& field : FIELDS)
                    if (const auto it = doc.find(field.name); it != doc.end())
                        assign(s, field.member, *it);
                s.extra_target_langs = extra_languages(s.extra_target_langs, s.target_lang);
            }
        } catch (const nlohmann::json::exception&) {
            // Unreadable settings are no error: the defaults stand.
        }
    }
    if (keys == Keys::skip) return s;
    auto store = credential_store();
    for (auto* key : {&s.deepgram_api_key, &s.openai_api_key}) {
        if (!key->empty()) continue;
        const auto entry = key == &s.deepgram_api_key ? DG_KEY_ENTRY : OA_KEY_ENTRY;
        if (auto stored = store->get(entry)) *key = std::move(*stored);
    }
    return s;
}

std::string Settings::to_json_text() const {
    // One key per line: a list stays on its key's line.
    const auto one_line = [](const nlohmann::ordered_json& v) {
        const auto dump = [](const nlohmann::ordered_json& x) {
            return x.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        };
        if (!v.is_array()) return dump(v);
        std::string text = "[";
        for (std::size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + dump(v[i]);
        return text + "]";
    };
    std::string text = "{";
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        const auto& field = FIELDS[i];
        const auto value =
            is_secret(field.name) ? nlohmann::ordered_json("") : value_of(*this, field.member);
        text += (i ? ",\n  " : "\n  ") + one_line(nlohmann::ordered_json(std::string(field.name))) +
                ": " + one_line(value);
    }
    return text + "\n}";
}

void Settings::save() const {
    auto store = credential_store();
    store->set(DG_KEY_ENTRY, deepgram_api_key);
    store->set(OA_KEY_ENTRY, openai_api_key);
    write_file_atomic(SETTINGS_PATH(), to_platform_newlines(to_json_text()));
}

std::string Settings::dg_key() const {
    return env_or("DEEPGRAM_API_KEY", deepgram_api_key);
}

std::string Settings::oa_key() const {
    return env_or("OPENAI_API_KEY", openai_api_key);
}

bool Settings::direct_mode() const {
    return !oa_key().empty() && (!dg_key().empty() || stt_provider == "openai");
}

}  // namespace norvale

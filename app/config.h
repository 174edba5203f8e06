#pragma once
// Application folder, .env, product constants and the user's settings.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvale {

inline constexpr std::string_view APP_VERSION = "1.0.0";

struct Language {
    std::string_view code;
    std::string_view name;  // native name, NFC
};

// The order is the order of every language list in the program.
inline constexpr std::array<Language, 13> LANGUAGES{{
    {"ko", "한국어"},
    {"en", "English"},
    {"ja", "日本語"},
    {"zh", "中文"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"vi", "Tiếng Việt"},
    {"th", "ไทย"},
    {"tl", "Tagalog"},
    {"id", "Bahasa Indonesia"},
    {"pt", "Português"},
    {"ru", "Русский"},
}};

// Native name of a language code, or the code itself when it is not in LANGUAGES.
std::string_view language_name(std::string_view code);

// The folder that holds .env, settings.json, auth.json, sessions/ and debug.log:
// NORVALE_APP_DIR when set; else the project root when running from the build
// tree; else the executable's folder.
std::filesystem::path app_dir();

// settings.json in the application folder.
std::filesystem::path SETTINGS_PATH();

// The KEY=value pairs of a .env text; a later line wins over an earlier one.
std::map<std::string, std::string> parse_env_text(std::string_view text);

// Applies .env of the application folder to the environment (existing variables
// win), then takes the environment defaults of Settings. Call once at start.
void load_env_file();

// Reads STT_PROVIDER, DEEPGRAM_MODEL, OPENAI_STT_MODEL and TRANSLATE_MODEL as
// the defaults of new Settings records. load_env_file calls it; later changes
// of the environment only count after another call.
void take_env_defaults();

// A deployment value (SERVER_URL, FIREBASE_API_KEY, GOOGLE_OAUTH_CLIENT_ID,
// GOOGLE_OAUTH_CLIENT_SECRET): the environment variable of that name when set
// and not empty (.env can supply it), else the text member of that name in
// deployment.json in the application folder, else the empty text. There are no
// built-in values.
std::string deployment_value(std::string_view name);

struct Settings {
    Settings();  // all defaults

    std::optional<int> input_device;  // none: the system's default input
    std::string source_lang = "ko";
    std::string target_lang = "en";
    std::string stt_provider;
    std::string deepgram_model;
    std::string openai_stt_model;
    std::string translate_model;
    int screen_index = 0;
    std::string position = "bottom";
    int font_size = 42;
    bool show_source = false;
    int max_lines = 2;
    double clear_after_sec = 8.0;
    double overlay_opacity = 0.65;
    int margin_px = 40;
    std::string ui_lang = "ko";
    double silence_pause_min = 2.0;
    double silence_threshold = 0.01;
    std::string deepgram_api_key;          // secret: lives in the credential store
    std::string openai_api_key;            // secret: lives in the credential store
    int caption_page_port = 0;             // the local caption page's port; 0: page off
    std::string subtitle_formats = "srt";  // subtitle files to write: "srt,vtt,txt" or a part

    // Whether load() asks the credential store for the keys. Start-up only needs
    // the UI language, and each question is a D-Bus round trip.
    enum class Keys { load, skip };

    // Defaults overlaid with settings.json and the credential store. Never fails.
    static Settings load(Keys keys = Keys::load);

    // Keys to the credential store, all fields to settings.json (keys as "").
    // Throws FileError when the file can't be written.
    void save() const;

    // settings.json's exact text for this record (keys written as "").
    std::string to_json_text() const;

    std::string dg_key() const;
    std::string oa_key() const;
    bool direct_mode() const;
};

// Credential-store entry names of the two provider keys.
inline constexpr std::string_view DG_KEY_ENTRY = "deepgram_api_key";
inline constexpr std::string_view OA_KEY_ENTRY = "openai_api_key";

}  // namespace norvale

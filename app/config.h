#pragma once
// Application folder, .env, product constants and the user's settings.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/languages.h"

namespace norvale {

inline constexpr std::string_view APP_VERSION = "1.0.0";

// Where the program keeps its files. A run from the build tree, a portable copy
// (a folder the user can write) and NORVALE_APP_DIR use one application folder
// for everything. An installed program (its folder not writable, or the
// package's marker beside it) keeps each user's files in the user's XDG folders,
// so users of one computer never share a sign-in.
struct AppFolders {
    std::filesystem::path config;  // .env, settings.json, auth.json, deployment.json
    std::filesystem::path data;    // sessions/, debug.log
    bool per_user = false;         // XDG folders: created private (0700) when missing
};

// What decides the folders, as read from the environment and the file system.
struct FolderFacts {
    std::string app_dir_override;  // NORVALE_APP_DIR
    std::filesystem::path exe_dir;
    std::optional<std::filesystem::path> source_root;  // set when run from the build tree
    bool installed_marker = false;                     // <prefix>/share/norvale/installed
    bool exe_dir_writable = false;
    std::string xdg_config_home, xdg_data_home, home;
};

AppFolders decide_app_folders(const FolderFacts& facts);
FolderFacts current_folder_facts();

// The folder of .env, settings.json, auth.json and deployment.json.
std::filesystem::path app_dir();

// The folder of sessions/ and debug.log: app_dir() except when installed.
std::filesystem::path data_dir();

// Creates `dir` and its missing parents with mode 0700; existing ones stay as they are.
void make_private_dirs(const std::filesystem::path& dir);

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
    // Caption languages translated beside target_lang, for the caption pages.
    // Loading keeps only what extra_languages() keeps.
    std::vector<std::string> extra_target_langs;
    // The sound server's source to capture, by its stable name (or one of the
    // names that follow the defaults); wins over input_device. Empty: none chosen.
    std::string input_source;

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

#pragma once
// What one captioning run works with: a value made from the settings when
// Start is pressed, so that a run never reads a window's settings.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvale {

struct Glossary;
struct Settings;

struct RunConfig {
    std::optional<int> input_device;  // none: the system's default input
    std::string input_source;         // a sound server source; wins over input_device
    // The spoken language and the caption language (the overlay's).
    std::string source_lang = "ko";
    std::string target_lang = "en";
    // Further caption languages, each translated from the same finals on its
    // own: codes of LANGUAGES, each once, never target_lang, at most five.
    std::vector<std::string> extra_langs;
    double silence_pause_min = 2.0;  // 0: never pause
    double silence_threshold = 0.01;
    // Developer mode: the providers are called directly with these keys (the
    // environment's over the stored ones) and models; otherwise the backend.
    bool direct_mode = false;
    std::string stt_provider;
    std::string deepgram_key;
    std::string openai_key;
    std::string deepgram_model;
    std::string openai_stt_model;
    std::string translate_model;
    // The user's glossary (none: no terms); the panel sets it.
    std::shared_ptr<const Glossary> glossary;

    // The recognizer a run will use, for counting the glossary's terms against
    // its limit: the settings' in developer mode; in server mode Deepgram with
    // the backend's default model.
    std::string recognizer_provider() const;
    std::string recognizer_model() const;

    static RunConfig from(const Settings& settings);
};

}  // namespace norvale

#include "engine/run_config.h"

#include "app/config.h"

namespace norvale {

std::string RunConfig::recognizer_provider() const {
    return direct_mode && stt_provider == "openai" ? "openai" : "deepgram";
}

std::string RunConfig::recognizer_model() const {
    if (!direct_mode) return "nova-3";
    return stt_provider == "openai" ? openai_stt_model : deepgram_model;
}

RunConfig RunConfig::from(const Settings& settings) {
    RunConfig c;
    c.input_device = settings.input_device;
    c.input_source = settings.input_source;
    c.source_lang = settings.source_lang;
    c.target_lang = settings.target_lang;
    // The caption language may have changed since the list was loaded.
    c.extra_langs = extra_languages(settings.extra_target_langs, settings.target_lang);
    c.silence_pause_min = settings.silence_pause_min;
    c.silence_threshold = settings.silence_threshold;
    c.direct_mode = settings.direct_mode();
    c.stt_provider = settings.stt_provider;
    c.deepgram_key = settings.dg_key();
    c.openai_key = settings.oa_key();
    c.deepgram_model = settings.deepgram_model;
    c.openai_stt_model = settings.openai_stt_model;
    c.translate_model = settings.translate_model;
    return c;
}

}  // namespace norvale

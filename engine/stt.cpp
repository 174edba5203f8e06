#include "engine/stt.h"

#include "app/glossary.h"
#include "engine/run_config.h"

namespace norvale {

namespace {

std::unique_ptr<Recognizer> make_recognizer(const RunConfig& config) {
    if (config.stt_provider == "openai") {
        std::string key = config.openai_key;
        if (key.empty())
            throw SttError("OPENAI_API_KEY is missing", SttFailure::missing_key, "openai");
        return std::make_unique<OpenAIRealtimeSTT>(std::move(key), config.source_lang,
                                                   config.openai_stt_model);
    }
    std::string key = config.deepgram_key;
    if (key.empty())
        throw SttError("DEEPGRAM_API_KEY is missing", SttFailure::missing_key, "deepgram");
    return std::make_unique<DeepgramSTT>(std::move(key), config.source_lang, config.deepgram_model);
}

}  // namespace

std::unique_ptr<Recognizer> make_stt(const RunConfig& config) {
    auto stt = make_recognizer(config);
    if (config.glossary) stt->terms = config.glossary->terms();
    return stt;
}

}  // namespace norvale

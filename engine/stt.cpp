#include "engine/stt.h"

#include "app/config.h"

namespace norvale {

std::unique_ptr<Recognizer> make_stt(const Settings& settings) {
    if (settings.stt_provider == "openai") {
        std::string key = settings.oa_key();
        if (key.empty()) throw SttError("OPENAI_API_KEY 가 없습니다.");
        return std::make_unique<OpenAIRealtimeSTT>(std::move(key), settings.source_lang,
                                                   settings.openai_stt_model);
    }
    std::string key = settings.dg_key();
    if (key.empty()) throw SttError("DEEPGRAM_API_KEY 가 없습니다. (.env 또는 설정에서 입력)");
    return std::make_unique<DeepgramSTT>(std::move(key), settings.source_lang,
                                         settings.deepgram_model);
}

}  // namespace norvale

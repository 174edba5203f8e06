// The parts of a run in each mode.

#include <functional>
#include <stdexcept>

#include "account/api.h"
#include "app/glossary.h"
#include "engine/pipeline.h"
#include "engine/run_failure.h"
#include "engine/stt.h"

namespace norvale {

RunParts make_run_parts(const RunConfig& config, const std::optional<User>& user) {
    RunParts parts;
    std::function<std::unique_ptr<CaptionTranslator>(const std::string& lang)> translator;
    if (config.direct_mode) {
        parts.stt = make_stt(config);
        translator = [&config](const std::string& lang) {
            return std::make_unique<Translator>(config.openai_key, config.translate_model,
                                                config.source_lang, lang);
        };
    } else {
        if (!user)
            throw RunError(RunFailureKind::needs_login, "server mode needs a signed-in user");
        parts.api = std::make_shared<ApiClient>(*user);
        // The key and the model come from the backend before every connection.
        parts.stt = std::make_unique<DeepgramSTT>("", config.source_lang);
        if (config.glossary) parts.stt->terms = config.glossary->terms();
        translator = [&config, api = parts.api](const std::string& lang) {
            return std::make_unique<ServerTranslator>(api, config.source_lang, lang);
        };
    }
    parts.translators.push_back({config.target_lang, translator(config.target_lang)});
    for (const auto& lang : config.extra_langs)
        parts.translators.push_back({lang, translator(lang)});
    for (auto& lane : parts.translators) lane.translator->set_glossary(config.glossary);
    return parts;
}

}  // namespace norvale

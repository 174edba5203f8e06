// The parts of a run in each mode.

#include <stdexcept>

#include "account/api.h"
#include "engine/pipeline.h"
#include "engine/run_failure.h"
#include "engine/stt.h"

namespace norvale {

RunParts make_run_parts(const RunConfig& config, const std::optional<User>& user) {
    RunParts parts;
    if (config.direct_mode) {
        parts.stt = make_stt(config);
        parts.translator = std::make_unique<Translator>(config.openai_key, config.translate_model,
                                                        config.source_lang, config.target_lang);
        for (const auto& lang : config.extra_langs)
            parts.extra_translators.push_back(
                {lang, std::make_unique<Translator>(config.openai_key, config.translate_model,
                                                    config.source_lang, lang)});
        return parts;
    }
    if (!user) throw RunError(RunFailureKind::needs_login, "server mode needs a signed-in user");
    parts.api = std::make_shared<ApiClient>(*user);
    // The key and the model come from the backend before every connection.
    parts.stt = std::make_unique<DeepgramSTT>("", config.source_lang);
    parts.translator =
        std::make_unique<ServerTranslator>(parts.api, config.source_lang, config.target_lang);
    for (const auto& lang : config.extra_langs)
        parts.extra_translators.push_back(
            {lang, std::make_unique<ServerTranslator>(parts.api, config.source_lang, lang)});
    return parts;
}

}  // namespace norvale

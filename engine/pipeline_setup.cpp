// The parts of a run in each mode.

#include <stdexcept>

#include "account/api.h"
#include "app/glossary.h"
#include "engine/pipeline.h"
#include "engine/run_failure.h"
#include "engine/stt.h"

namespace norvale {

namespace {

RunParts make_parts(const RunConfig& config, const std::optional<User>& user) {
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
    if (config.glossary) parts.stt->terms = config.glossary->terms();
    parts.translator =
        std::make_unique<ServerTranslator>(parts.api, config.source_lang, config.target_lang);
    for (const auto& lang : config.extra_langs)
        parts.extra_translators.push_back(
            {lang, std::make_unique<ServerTranslator>(parts.api, config.source_lang, lang)});
    return parts;
}

}  // namespace

RunParts make_run_parts(const RunConfig& config, const std::optional<User>& user) {
    RunParts parts = make_parts(config, user);
    parts.translator->set_glossary(config.glossary);
    for (auto& extra : parts.extra_translators) extra.translator->set_glossary(config.glossary);
    return parts;
}

}  // namespace norvale

// The parts of a run in each mode.

#include <stdexcept>

#include "account/api.h"
#include "app/i18n.h"
#include "engine/pipeline.h"
#include "engine/stt.h"

namespace norvale {

RunParts make_run_parts(const Settings& settings, const std::optional<User>& user) {
    RunParts parts;
    if (settings.direct_mode()) {
        parts.stt = make_stt(settings);
        parts.translator = std::make_unique<Translator>(settings.oa_key(), settings.translate_model,
                                                        settings.source_lang, settings.target_lang);
        return parts;
    }
    if (!user) throw std::runtime_error(t("err.needlogin"));
    parts.api = std::make_shared<ApiClient>(*user);
    // The key and the model come from the backend before every connection.
    parts.stt = std::make_unique<DeepgramSTT>("", settings.source_lang);
    parts.translator =
        std::make_unique<ServerTranslator>(parts.api, settings.source_lang, settings.target_lang);
    return parts;
}

}  // namespace norvale

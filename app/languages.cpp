#include "app/languages.h"

namespace norvale {

std::string_view language_name(std::string_view code) {
    for (const auto& l : LANGUAGES)
        if (l.code == code) return l.name;
    return code;
}

}  // namespace norvale

#pragma once
// The control panel's text helpers: table texts and UTF-8 as QString.

#include <QString>
#include <initializer_list>
#include <string_view>

#include "app/i18n.h"

namespace norvale {

inline QString tq(const char* key, std::initializer_list<TextArg> args = {}) {
    return QString::fromStdString(t(key, args));
}

inline QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace norvale

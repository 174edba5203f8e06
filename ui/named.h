#pragma once
// Widgets carry their member's name as object name, so tests and style find
// them without reaching into the class.

namespace norvale {

template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

}  // namespace norvale

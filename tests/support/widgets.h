#pragma once
#include <QObject>
#include <QString>
#include <stdexcept>
#include <string>

namespace norvale::test {

// The widget of type W named `name` (its object name) under `root`. A missing
// one throws, so the test fails there rather than crashing on a null pointer.
template <typename W>
W* widget(const QObject& root, const char* name) {
    auto* found = root.findChild<W*>(QString::fromLatin1(name));
    if (!found) throw std::logic_error(std::string("no widget named ") + name);
    return found;
}

}  // namespace norvale::test

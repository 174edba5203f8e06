#pragma once
// The control panel shows text in many scripts: the language names (Hangul, Han
// and Kana, Thai, Cyrillic, Latin with Vietnamese marks) and bold titles. The
// first layout of each loads its fonts (and Thai's word-break dictionary), most
// of the cost of building a first panel; the start-up lays these samples out
// ahead, while it waits for the sign-in.

#include <QFont>
#include <QString>
#include <vector>

namespace norvale {

struct FontSample {
    QFont font;
    QString text;
};

// The panel's scripts and weights in the current UI language; needs the application.
std::vector<FontSample> panel_font_samples();

// Lays the sample out as a widget measures its label.
void lay_out(const FontSample& sample);

}  // namespace norvale

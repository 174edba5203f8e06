#include "ui/panel_fonts.h"

#include <QApplication>
#include <QFontMetrics>
#include <QRect>

#include "app/languages.h"
#include "ui/texts.h"

namespace norvale {

std::vector<FontSample> panel_font_samples() {
    const QFont font = QApplication::font();
    std::vector<FontSample> samples;
    // One language a sample, so the wait can stop between them.
    for (const auto& lang : LANGUAGES) samples.push_back({font, qs(lang.name)});
    // Group titles and the start button are bold; so is the signed-in address.
    QFont bold = font;
    bold.setBold(true);
    samples.push_back({bold, tq("grp.input") + " " + tq("btn.start") + " Norvale"});
    return samples;
}

void lay_out(const FontSample& sample) {
    QFontMetrics(sample.font).boundingRect(QRect(), Qt::TextShowMnemonic, sample.text);
}

}  // namespace norvale

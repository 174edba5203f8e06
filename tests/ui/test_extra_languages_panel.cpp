// The extra caption languages box: what it shows of the setting, what a tick
// writes back, the limit of five and the caption language's own box.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSignalSpy>

#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/extra_languages_panel.h"

namespace norvale {
namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

using Langs = std::vector<std::string>;

QCheckBox* box(ExtraLanguagesPanel& panel, std::string_view code) {
    return test::widget<QCheckBox>(panel, ("chk_lang_" + std::string(code)).c_str());
}

Langs ticked(ExtraLanguagesPanel& panel) {
    Langs out;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (box(panel, LANGUAGES[i].code)->isChecked()) out.emplace_back(LANGUAGES[i].code);
    return out;
}

Langs enabled(ExtraLanguagesPanel& panel) {
    Langs out;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (box(panel, LANGUAGES[i].code)->isEnabled()) out.emplace_back(LANGUAGES[i].code);
    return out;
}

TEST(ExtraLanguagesPanel, TicksWriteTheSettingUpToFiveBesideTheCaptionLanguage) {
    Settings settings;
    settings.target_lang = "en";
    settings.extra_target_langs = {"ja", "en"};  // as a file may hold it
    ExtraLanguagesPanel panel(settings);
    ASSERT_EQ(panel.findChildren<QCheckBox*>().size(), static_cast<qsizetype>(LANGUAGES.size()));
    EXPECT_EQ(box(panel, "ja")->text(), QString::fromUtf8("日本語"));
    EXPECT_EQ(ticked(panel), Langs{"ja"});
    EXPECT_EQ(settings.extra_target_langs, Langs{"ja"});
    EXPECT_FALSE(box(panel, "en")->isEnabled());

    QSignalSpy changed(&panel, &ExtraLanguagesPanel::changed);
    for (const char* code : {"ru", "de", "fr", "es"}) box(panel, code)->click();
    EXPECT_EQ(changed.count(), 4);
    // In the order of the language list, whatever the order of the ticks.
    EXPECT_EQ(settings.extra_target_langs, (Langs{"ja", "es", "fr", "de", "ru"}));
    // Five: only the ticked boxes can change.
    EXPECT_EQ(enabled(panel), (Langs{"ja", "es", "fr", "de", "ru"}));
    box(panel, "zh")->click();
    EXPECT_EQ(settings.extra_target_langs.size(), 5u);

    box(panel, "ja")->click();
    EXPECT_EQ(settings.extra_target_langs, (Langs{"es", "fr", "de", "ru"}));
    EXPECT_EQ(enabled(panel).size(), LANGUAGES.size() - 1) << "all but the caption language";

    // The caption language becomes one of the ticked ones: its box goes off.
    settings.target_lang = "de";
    panel.load();
    EXPECT_EQ(settings.extra_target_langs, (Langs{"es", "fr", "ru"}));
    EXPECT_EQ(ticked(panel), (Langs{"es", "fr", "ru"}));
    EXPECT_FALSE(box(panel, "de")->isEnabled());
    EXPECT_TRUE(box(panel, "en")->isEnabled());
    EXPECT_EQ(changed.count(), 6);
}

}  // namespace
}  // namespace norvale

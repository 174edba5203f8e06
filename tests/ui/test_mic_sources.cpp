// The control panel's input list when a sound server answers: a PulseAudio
// daemon of the test's own with two outputs and a microphone, a tone playing
// on each, the panel on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "tests/support/pulse_server.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/main_window.h"

using namespace norvale;
using norvale::test::process_until;
using norvale::test::widget;
using namespace std::chrono_literals;

namespace {

// Checks the input list, the level meter and the saved choice against real sound devices. The
// fixture creates the devices and points PULSE_SERVER at its daemon before a window exists, and
// open() returns once the window's MicMonitor has reported its list. Tests then change the cb_mic
// box, call read_from_ui() to store the choice, and read the settings file back with saved().
[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new norvale::test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

// Reads the file anew on each call. A missing file gives JSON null, so a lookup yields null and
// the comparison fails without a parse error.
nlohmann::json saved() {
    return nlohmann::json::parse(read_file(SETTINGS_PATH()).value_or("null"));
}

class MicSourcesPanel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pulse.pactl({"info"}).first, 0) << "the private PulseAudio did not start";
        ASSERT_GE(pulse.add_sink("speakers", "Speakers"), 0);
        ASSERT_GE(pulse.add_sink("headphones", "Headphones"), 0);
        ASSERT_GE(pulse.add_sink("mic_feed", "Microphone feed"), 0);
        // Comes after mic_feed, the output whose sound this microphone picks up.
        ASSERT_GE(pulse.add_source("usb_mic", "USB Microphone", "mic_feed"), 0);
        // Fixed defaults make the "(default)" marks and the entries that follow the system
        // predictable.
        pulse.pactl({"set-default-sink", "speakers"});
        pulse.pactl({"set-default-source", "usb_mic"});
        std::filesystem::remove_all(SETTINGS_PATH());
        install_credential_store(make_memory_store());
        set_lang("en");
    }
    void TearDown() override { set_lang("ko"); }

    std::unique_ptr<MainWindow> open(const std::string& settings_file = {}) {
        // Written before the window is built, so the window starts with it. An empty argument
        // leaves no settings file, as SetUp has removed it.
        if (!settings_file.empty()) test::write_bytes(SETTINGS_PATH(), settings_file);
        auto w = std::make_unique<MainWindow>(User{"uid-1", "kim@example.com", "id", "rt", 0});
        // Attached before the event loop turns again, so messages sent while the devices are being
        // listed are caught.
        log = std::make_unique<QSignalSpy>(&w->mic(), &MicMonitor::log);
        QSignalSpy listed(&w->mic(), &MicMonitor::devices_listed);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has
        // one to return.
        EXPECT_TRUE(listed.wait(10000));
        return w;
    }

    // Declared before pulse_env, whose initializer needs the daemon's address.
    test::PulseServer pulse;
    test::ScopedEnv pulse_env{"PULSE_SERVER", pulse.address().c_str()};
    std::unique_ptr<QSignalSpy> log;
};

TEST_F(MicSourcesPanel, ListsInputsAndWhatTheComputerPlaysByNameAndTheMeterMovesForEach) {
    test::TempDir tones;
    // Declared after tones, so the players go first and their files outlast them.
    std::vector<test::Child> players;
    // The tone on mic_feed is what the USB microphone hears, so the inputs have a level to show as
    // well as the outputs.
    for (const char* sink : {"speakers", "headphones", "mic_feed"}) {
        test::write_tone(tones.path() / sink, 440, 120);
        players.push_back(pulse.play(sink, tones.path() / sink));
    }
    auto w = open();
    auto* cb = widget<QComboBox>(*w, "cb_mic");
    struct Row {
        QString text;
        QString data;  // empty: not an entry one can pick
    };
    const std::vector<Row> expected = {
        {"Default input (follows the system)", "@DEFAULT_SOURCE@"},
        {"USB Microphone (default)", "usb_mic"},
        {"", ""},  // the separator
        {"What this computer plays", ""},
        {"Default output (follows the output in use)", "@DEFAULT_MONITOR@"},
        {"Speakers (default)", "speakers.monitor"},
        {"Headphones", "headphones.monitor"},
        {"Microphone feed", "mic_feed.monitor"},
        {"Microphone and computer sound together", "@DEFAULT_SOURCE@+@DEFAULT_MONITOR@"},
    };
    // Stops on a different count, since the loop below indexes expected by row.
    ASSERT_EQ(cb->count(), static_cast<int>(expected.size()));
    // Whether an entry can be picked is kept in the model's item; the combo box does not offer it.
    auto* model = qobject_cast<QStandardItemModel*>(cb->model());
    ASSERT_NE(model, nullptr);
    for (int i = 0; i < cb->count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cb->itemText(i), expected[i].text);
        EXPECT_EQ(cb->itemData(i).toString(), expected[i].data);
        EXPECT_EQ(model->item(i)->isEnabled(), !expected[i].data.isEmpty());
    }
    EXPECT_EQ(cb->currentIndex(), 0) << "nothing saved: the default input";

    // Saves pictures only when the variable names a directory. The condition that is never true
    // just runs the event loop for 300 ms, and the open list is grabbed separately because it is a
    // window of its own.
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d) {
        w->show();
        cb->showPopup();
        process_until([] { return false; }, 300ms);
        w->grab().save(QString(d) + "/panel_inputs.png");
        cb->view()->window()->grab().save(QString(d) + "/panel_inputs_list.png");
        cb->hidePopup();
    }

    // Every entry one can pick opens the level monitor, and its bar moves.
    auto* bar = widget<QProgressBar>(*w, "level");
    for (int i = 0; i < cb->count(); ++i) {
        if (expected[i].data.isEmpty()) continue;
        SCOPED_TRACE(expected[i].text.toStdString());
        cb->setCurrentIndex(i);
        // Clears the level left by the previous entry, which would otherwise end the wait at once.
        bar->setValue(0);
        EXPECT_TRUE(process_until([&] { return bar->value() > 0; }, 10s))
            << "the meter stayed still";
    }
}

TEST_F(MicSourcesPanel, TheSavedSourceIsSelectedAndAPickIsSavedByName) {
    auto w = open(R"({"input_source": "headphones.monitor"})");
    auto* cb = widget<QComboBox>(*w, "cb_mic");
    EXPECT_EQ(cb->currentText(), "Headphones");
    // Stores without a pick in between: the loaded choice must come back unchanged.
    w->read_from_ui();
    EXPECT_EQ(saved()["input_source"], "headphones.monitor");
    EXPECT_TRUE(saved()["input_device"].is_null());

    // Found by its data, so the test does not depend on the row.
    cb->setCurrentIndex(cb->findData("@DEFAULT_SOURCE@+@DEFAULT_MONITOR@"));
    w->read_from_ui();
    EXPECT_EQ(saved()["input_source"], "@DEFAULT_SOURCE@+@DEFAULT_MONITOR@");
    // No fallback message, as both sources exist.
    EXPECT_EQ(log->count(), 0);
}

// An unplugged microphone: the default input is shown and said so, and the
// saved choice waits for the microphone's return until the user picks another.
TEST_F(MicSourcesPanel, AMissingSavedSourceShowsTheDefaultInputAndKeepsTheChoice) {
    // None of the fixture's devices has this name.
    auto w = open(R"({"input_source": "alsa_input.usb-Gone-00.mono"})");
    auto* cb = widget<QComboBox>(*w, "cb_mic");
    EXPECT_EQ(cb->currentIndex(), 0);
    ASSERT_EQ(log->count(), 1);
    // The first index is the emission, the second its argument.
    EXPECT_EQ(log->at(0).at(0).toString().toStdString(),
              t("st.micfallback", {{"name", "alsa_input.usb-Gone-00.mono"}}));
    // The box shows the default input now, yet the missing name must be written and not
    // "@DEFAULT_SOURCE@".
    w->read_from_ui();
    EXPECT_EQ(saved()["input_source"], "alsa_input.usb-Gone-00.mono");

    // Row 1 is the USB microphone; moving the selection counts as a pick and replaces the waiting
    // name.
    cb->setCurrentIndex(1);
    w->read_from_ui();
    EXPECT_EQ(saved()["input_source"], "usb_mic");
}

}  // namespace

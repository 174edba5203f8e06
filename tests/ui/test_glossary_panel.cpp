// The glossary as a user meets it: the dialog's table, a pasted list, a
// spreadsheet's CSV in and out, the panel's counter in both UI languages, and
// a whole run whose captions carry the glossary's renderings (the stand-ins
// follow the keyterms and the translator's glossary lines). NORVALE_SHOT_DIR
// keeps the pictures.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <cstdlib>

#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/glossary.h"
#include "app/i18n.h"
#include "engine/audio.h"
#include "standin/deepgram.h"
#include "standin/openai_chat.h"
#include "standin/server.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/glossary_control.h"
#include "ui/glossary_dialog.h"
#include "ui/main_window.h"
#include "ui/overlay.h"
#include "ui/texts.h"

using namespace norvale;
using namespace std::chrono_literals;
using test::process_until;
using test::widget;

namespace {

// The initializer runs before main(), so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new norvale::test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

// One entry of each kind the tests need: two renderings, English only, and a kept term with none.
// The order matters, since the run test expects the keyterms in it.
Glossary church() {
    Glossary g;
    GlossarySkips skips;
    g.add({"노르베일", false, {{"en", "Norvale"}, {"ja", "ノルヴェイル"}}}, skips);
    g.add({"은혜교회", false, {{"en", "Grace Church"}}}, skips);
    g.add({"김목사", true, {}}, skips);
    return g;
}

// Does nothing when NORVALE_SHOT_DIR is unset or empty. The result of save() is ignored, so a
// picture that cannot be written does not fail a test.
void keep_shot(QWidget& w, const char* name) {
    const char* dir = std::getenv("NORVALE_SHOT_DIR");
    if (!dir || !*dir) return;
    w.grab().save(QString::fromUtf8(dir) + "/" + name);
}

class GlossaryPanelTest : public ::testing::Test {
  protected:
    // Settings and glossary live at fixed paths, so what an earlier test saved would otherwise be
    // loaded by the next MainWindow. Removing a file that does not exist is no error.
    void SetUp() override {
        std::filesystem::remove_all(SETTINGS_PATH());
        std::filesystem::remove(GLOSSARY_PATH());
        install_credential_store(make_memory_store());
    }
    // The UI language outlives a test, so it is put back to Korean here for whatever runs next in
    // the same process.
    void TearDown() override {
        set_lang("ko");
        std::filesystem::remove(GLOSSARY_PATH());
    }
    test::TempDir files;
};

TEST_F(GlossaryPanelTest, DialogTakesPastedListsAndSpreadsheetCsv) {
    set_lang("en");
    GlossaryDialog dialog(nullptr, church(), {"en"}, "en", "deepgram", "nova-3");
    auto* table = widget<QTableWidget>(dialog, "tbl_terms");
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->columnCount(), 4);  // term, keep, English, Japanese (used by an entry)
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "In English");

    // The first line is new. The second repeats a term of church() and counts as a duplicate even
    // without a rendering. The empty lines count as neither added nor skipped.
    dialog.paste_lines("Sunday Service\tSunday Worship\n노르베일\n\n");
    EXPECT_EQ(widget<QLabel>(dialog, "lbl_status")->text().toStdString(),
              "Added 1 terms. Skipped 1 entries: 1 duplicates");

    const auto csv = files.path() / "from-calc.csv";
    // A byte order mark, CRLF line ends, commas inside quotes and an empty keep cell, which reads
    // as false. The \xBF escape ends at the "t" only because that is no hex digit.
    test::write_bytes(csv,
                      "\xEF\xBB\xBFterm,keep,en\r\n\"Choir, youth\",,\"Youth choir, Sundays\"\r\n");
    ASSERT_TRUE(dialog.import_csv(QString::fromStdString(csv.string())));
    const Glossary g = dialog.glossary();
    // Three from church(), one pasted and one imported: an import appends to the table and does
    // not replace it.
    ASSERT_EQ(g.entries.size(), 5u);
    EXPECT_EQ(g.entries[3], (GlossaryEntry{"Sunday Service", false, {{"en", "Sunday Worship"}}}));
    EXPECT_EQ(g.entries[4],
              (GlossaryEntry{"Choir, youth", false, {{"en", "Youth choir, Sundays"}}}));
    EXPECT_EQ(widget<QLabel>(dialog, "lbl_count")->text().toStdString(),
              "5 terms · Deepgram nova-3: 5 of 100 terms, about 20 of 500 tokens");

    const auto out = files.path() / "out.csv";
    ASSERT_TRUE(dialog.export_csv(QString::fromStdString(out.string())));
    // Reading the export back must give equal entries in the same order, so the term and the
    // rendering that hold commas have to be quoted on the way out.
    EXPECT_EQ(glossary_from_csv(*read_file(out), "en").glossary.entries, g.entries);

    // A term typed twice keeps the dialog open with the reason.
    table->item(4, 0)->setText("  sunday service ");
    // Row 4 now differs from row 3 only in case and outer spaces, which makes it the same term. A
    // QDialog's result starts as Rejected, so it stays that way only if accept() refuses.
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(widget<QLabel>(dialog, "lbl_status")->text().contains("1 duplicates"));
}

TEST_F(GlossaryPanelTest, CounterAndDialogInBothLanguages) {
    // Saved before the window is built, because the window gets its glossary from the file; the
    // button then counts 3.
    save_glossary(church());
    for (const char* lang : {"en", "ko"}) {
        set_lang(lang);
        MainWindow w(User{"uid-1", "kim@example.com", "id", "rt", 0});
        w.resize(760, 900);
        w.show();
        auto* button = widget<QPushButton>(w, "btn_glossary");
        EXPECT_EQ(button->text(), tq("gl.btn", {{"n", 3}, {"max", 100}}));
        keep_shot(w, (std::string("glossary-panel-") + lang + ".png").c_str());
        // The second count is the duplicates. skipped_text() is called after set_lang(), so the
        // sentence comes out in the language under test.
        GlossaryDialog dialog(&w, church(), {"en", "ja"}, "en", "deepgram", "nova-3",
                              skipped_text({0, 2, 0, 0, 0, 0}));
        dialog.resize(720, 420);
        dialog.show();
        EXPECT_EQ(widget<QLabel>(dialog, "lbl_status")->text(),
                  tq("gl.skipped", {{"n", 2}, {"why", t("gl.why.dup", {{"n", 2}})}}));
        keep_shot(dialog, (std::string("glossary-dialog-") + lang + ".png").c_str());
    }
}

TEST_F(GlossaryPanelTest, AHandWrittenFileSaysWhatItSkippedInTheLog) {
    set_lang("en");
    // "norvale" repeats "Norvale" apart from case and the last term is empty, so one of the three
    // entries is left.
    test::write_bytes(GLOSSARY_PATH(),
                      R"({"entries":[{"term":"Norvale"},{"term":"norvale"},{"term":""}]})");
    MainWindow w(User{"uid-1", "kim@example.com", "id", "rt", 0});
    EXPECT_TRUE(widget<QTextEdit>(w, "log")->toPlainText().contains(
        "Glossary: Skipped 2 entries: 1 duplicates, 1 empty"));
    EXPECT_EQ(w.glossary().glossary()->entries.size(), 1u);
}

// A developer-mode run with the test session's real-time microphone: the
// recognizer hears the names as the glossary spells them, the translator
// renders them as listed.
TEST_F(GlossaryPanelTest, ARunsCaptionsCarryTheGlossarysTerms) {
    std::optional<int> mic;
    if (const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME"))
        for (const auto& d : list_input_devices())
            if (d.name == name) mic = d.index;
    // Reached when the variable is unset and also when no input device bears its name.
    if (!mic) GTEST_SKIP() << "no real-time microphone; run inside scripts/test-session.sh";
    set_lang("en");
    standin::Server server;
    standin::DeepgramStandin deepgram{server};
    standin::OpenAIChatStandin chat{server};
    test::ScopedEnv dg_url{"DEEPGRAM_URL", deepgram.url().c_str()};
    test::ScopedEnv chat_url{"OPENAI_CHAT_URL", chat.url().c_str()};
    test::ScopedEnv dg_key{"DEEPGRAM_API_KEY", "dg-test-key"};
    test::ScopedEnv oa_key{"OPENAI_API_KEY", "oa-test-key"};
    deepgram.narrate({"노르베일 은혜교회에 오신 것을 환영합니다.", "김목사님이 말씀을 전합니다."});
    save_glossary(church());
    Settings s;
    s.input_device = *mic;
    s.silence_pause_min = 0;
    s.show_source = true;
    s.clear_after_sec = 30;
    // The window is not handed these settings, so they must be on disk before it is constructed.
    s.save();
    MainWindow w(User{"uid-1", "kim@example.com", "id", "rt", 0});
    // Neither wait is asserted; a run that cannot start is caught by the check on active() below.
    process_until([&] { return !w.mic().listing_devices(); }, 10s);
    process_until([&] { return w.mic().monitoring(); }, 10s);
    w.run().start();
    ASSERT_TRUE(w.run().active());
    ASSERT_TRUE(process_until([&] { return chat.requests().size() >= 2; }, 40s))
        << widget<QTextEdit>(w, "log")->toPlainText().toStdString();
    const auto log = widget<QTextEdit>(w, "log")->toPlainText();
    // Only the listed terms are rendered and the rest stays Korean, which shows that the glossary
    // lines reached the translator. 김목사 is a kept term, so the second sentence comes back
    // unchanged.
    EXPECT_TRUE(log.contains("Norvale Grace Church에 오신 것을 환영합니다.")) << log.toStdString();
    EXPECT_TRUE(log.contains("김목사님이 말씀을 전합니다.")) << log.toStdString();
    const auto conns = deepgram.connections();
    ASSERT_FALSE(conns.empty());
    std::vector<std::string> keyterms;
    // The query repeats the keyterm name once for each term, so the values are collected in order.
    // The kept term is sent too.
    for (const auto& [n, v] : conns[0].handshake.query)
        if (n == "keyterm") keyterms.push_back(v);
    EXPECT_EQ(keyterms, (std::vector<std::string>{"노르베일", "은혜교회", "김목사"}));
    if (w.overlay()) keep_shot(*w.overlay(), "glossary-run-overlay.png");
    keep_shot(w, "glossary-run-panel.png");
    w.run().stop();
    ASSERT_TRUE(process_until([&] { return !w.run().active(); }, 20s));
}

}  // namespace

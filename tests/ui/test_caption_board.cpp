// The caption boards without any view: one per language of the run, each
// with its own captions, partial text and hold time; languages that change
// between runs; a caption that grows while its translation streams in.
#include <gtest/gtest.h>

#include <QTimer>
#include <string>
#include <vector>

#include "app/config.h"
#include "tests/support/qt_app.h"
#include "ui/caption_board.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Every signal of the boards as "name:lang:text", in arrival order.
struct Heard {
    explicit Heard(CaptionBoards& boards) {
        const auto add = [this](std::string e) { all.push_back(std::move(e)); };
        QObject::connect(&boards, &CaptionBoards::added,
                         [add](const std::string& lang, const BoardCaption& c) {
                             add("added:" + lang + ":" + c.translation.toStdString());
                         });
        QObject::connect(&boards, &CaptionBoards::grown,
                         [add](const std::string& lang, const BoardCaption& c) {
                             add("grown:" + lang + ":" + c.translation.toStdString() +
                                 (c.state == CaptionState::complete ? "" : "…"));
                         });
        QObject::connect(&boards, &CaptionBoards::partial_changed,
                         [add](const std::string& lang, const QString& text) {
                             add("partial:" + lang + ":" + text.toStdString());
                         });
        QObject::connect(&boards, &CaptionBoards::cleared,
                         [add](const std::string& lang) { add("cleared:" + lang); });
        QObject::connect(&boards, &CaptionBoards::languages_changed, [add] { add("languages"); });
    }
    Texts take() { return std::exchange(all, {}); }
    Texts all;
};

Texts shown(const CaptionBoard& board) {
    Texts out;
    for (const auto& c : board.captions()) out.push_back(c.translation.toStdString());
    return out;
}

QTimer* hold_timer(const CaptionBoard& board) {
    return board.findChild<QTimer*>();
}

TEST(CaptionBoards, EachLanguageHasItsOwnCaptionsAndHoldTime) {
    test::core_app();
    Settings s;
    s.target_lang = "de";
    s.extra_target_langs = {"fr", "de", "xx"};  // the caption language and an unknown code go
    CaptionBoards boards(s);
    Heard heard(boards);
    boards.set_languages(caption_languages(s));
    EXPECT_EQ(boards.languages(), (Texts{"de", "fr"}));
    EXPECT_EQ(boards.caption_lang(), "de");
    EXPECT_EQ(heard.take(), Texts{"languages"});

    // The partial source text is the same on every board; a caption ends it on its own board only.
    boards.set_partial("Hal");
    s.clear_after_sec = 30;
    EXPECT_NE(boards.add("de", "Hallo", "Guten Tag"), 0u);
    EXPECT_EQ(boards.add("ko", "Hallo", "안녕"), 0u);  // not a language of the run
    EXPECT_EQ(heard.take(), (Texts{"partial:de:Hal", "partial:fr:Hal", "added:de:Guten Tag"}));
    EXPECT_EQ(boards.board("de")->partial(), "");
    EXPECT_EQ(boards.board("fr")->partial(), "Hal");
    EXPECT_EQ(boards.board("ko"), nullptr);

    // The French board's hold time runs out first and clears only that board.
    s.clear_after_sec = 0.05;
    boards.add("fr", "Hallo", "Bonjour");
    EXPECT_TRUE(hold_timer(*boards.board("de"))->isActive());
    EXPECT_EQ(hold_timer(*boards.board("de"))->interval(), 30000);
    EXPECT_EQ(hold_timer(*boards.board("fr"))->interval(), 50);
    ASSERT_TRUE(test::process_until([&] { return boards.board("fr")->captions().empty(); }))
        << "the French board was never cleared";
    EXPECT_EQ(shown(*boards.board("de")), Texts{"Guten Tag"});
    EXPECT_EQ(heard.take(), (Texts{"added:fr:Bonjour", "cleared:fr"}));
}

TEST(CaptionBoards, ABoardKeepsTheNewestCaptionsAndAKeptLanguageItsBoard) {
    test::core_app();
    Settings s;
    s.clear_after_sec = 60;
    CaptionBoards boards(s);  // the settings' caption language until a run sets them
    EXPECT_EQ(boards.languages(), Texts{"en"});
    boards.set_languages({"en", "ja"});
    for (std::size_t i = 0; i < BOARD_MAX_CAPTIONS + 2; ++i)
        boards.add("en", "", QString::number(i));
    boards.add("ja", "", "一");
    const auto& en = boards.board("en")->captions();
    ASSERT_EQ(en.size(), BOARD_MAX_CAPTIONS);
    EXPECT_EQ(en.front().translation, "2");
    EXPECT_EQ(en.back().translation, QString::number(BOARD_MAX_CAPTIONS + 1));
    EXPECT_LT(en.front().id, en.back().id);

    // The next run: Japanese becomes the caption language and keeps its board,
    // English goes, French starts empty; repeats count once, nothing is no change.
    Heard heard(boards);
    boards.set_languages({"ja", "fr", "ja"});
    boards.set_languages({"ja", "fr"});
    boards.set_languages({});
    EXPECT_EQ(heard.take(), Texts{"languages"});
    EXPECT_EQ(boards.languages(), (Texts{"ja", "fr"}));
    EXPECT_EQ(boards.board("en"), nullptr);
    EXPECT_EQ(shown(boards.caption_board()), Texts{"一"});
    EXPECT_TRUE(boards.board("fr")->captions().empty());
}

// A caption added while its translation still streams in grows in place and
// is complete at the end; each change starts the hold time over.
TEST(CaptionBoards, AGrowingCaptionChangesInPlaceUntilComplete) {
    test::core_app();
    Settings s;
    s.clear_after_sec = 60;
    CaptionBoards boards(s);
    Heard heard(boards);
    const auto id = boards.add("en", "안녕하세요 여러분", "Hello", CaptionState::growing);
    boards.add("en", "", "Next");
    s.clear_after_sec = 20;
    EXPECT_TRUE(boards.grow("en", id, "Hello every", CaptionState::growing));
    EXPECT_EQ(hold_timer(boards.caption_board())->interval(), 20000);
    EXPECT_TRUE(boards.grow("en", id, "Hello everyone.", CaptionState::complete));
    EXPECT_EQ(heard.take(), (Texts{"added:en:Hello", "added:en:Next", "grown:en:Hello every…",
                                   "grown:en:Hello everyone."}));
    const auto& c = boards.caption_board().captions();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].translation, "Hello everyone.");
    EXPECT_EQ(c[0].source, "안녕하세요 여러분");
    EXPECT_EQ(c[0].state, CaptionState::complete);
    EXPECT_EQ(c[1].translation, "Next");

    // A caption that has left the board, or a language that is not one, grows nowhere.
    boards.caption_board().clear();
    heard.take();
    EXPECT_FALSE(boards.grow("en", id, "Hello everyone. Late", CaptionState::complete));
    EXPECT_FALSE(boards.grow("fr", id, "Bonjour", CaptionState::complete));
    EXPECT_TRUE(heard.take().empty());
}

}  // namespace
}  // namespace norvale

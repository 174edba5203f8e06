// The caption page as a user and a viewer meet it: the panel's row (setting,
// address, copy, a taken port), the page and its events fetched with a real
// HTTP client while the overlay shows captions, a whole run against the
// stand-ins with the test session's real-time microphone, and headless
// Chromium drawing the page. NORVALE_SHOT_DIR keeps Chromium's picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTextEdit>
#include <nlohmann/json.hpp>

#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "engine/audio.h"
#include "net/sse_server.h"
#include "standin/deepgram.h"
#include "standin/openai_chat.h"
#include "standin/server.h"
#include "tests/support/devtools_browser.h"
#include "tests/support/http_probe.h"
#include "tests/support/qr_decode.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/caption_board.h"
#include "ui/caption_page_panel.h"
#include "ui/main_window.h"
#include "ui/overlay.h"
#include "ui/texts.h"

using namespace norvale;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpProbe;
using test::process_until;
using test::widget;

namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new norvale::test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

// A port nobody listens on right now.
unsigned short free_port() {
    net::SseServer probe(0, {});
    return probe.port();
}

std::string host(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The events of `p` with this name, their data parsed.
std::vector<json> named(const HttpProbe& p, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : p.events())
        if (e.name == name) out.push_back(json::parse(e.data));
    return out;
}

// The lines a page shows once every translation that streamed in has grown.
std::vector<json> grown_lines(const HttpProbe& p) {
    std::vector<json> out;
    for (const auto& e : p.events()) {
        const auto data = json::parse(e.data);
        if (e.name == "line") out.push_back(data);
        if (e.name != "grow") continue;
        for (auto& l : out)
            if (l.value("id", 0) == data["id"]) {
                l["translated"] = data["translated"];
                if (data.value("growing", false))
                    l["growing"] = true;
                else
                    l.erase("growing");
            }
    }
    return out;
}

// The audience page on loopback, which stands for the room's network.
void audience_on(CaptionPagePanel& panel) {
    auto* networks = widget<QComboBox>(panel, "cb_audience_if");
    networks->setCurrentIndex(networks->findText("127.0.0.1", Qt::MatchEndsWith));
    widget<QSpinBox>(panel, "sp_audience_port")->setValue(free_port());
    widget<QCheckBox>(panel, "chk_audience")->setChecked(true);
}

class CaptionPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(SETTINGS_PATH());
        install_credential_store(make_memory_store());
        set_lang("en");
    }
    void TearDown() override { set_lang("ko"); }

    std::unique_ptr<MainWindow> open(const Settings& s) {
        s.save();
        auto w = std::make_unique<MainWindow>(User{"uid-1", "kim@example.com", "id", "rt", 0});
        process_until([&] { return !w->mic().listing_devices(); }, 10s);
        // A level monitor still opening when the test ends hangs the process's
        // exit (its level relay posts to a gone application): let it open first.
        if (widget<QComboBox>(*w, "cb_mic")->count() > 0)
            process_until([&] { return w->mic().monitoring(); }, 10s);
        return w;
    }
    // Opens the panel with the page on at `port` and waits until it serves.
    std::unique_ptr<MainWindow> open_serving(Settings s, unsigned short port) {
        s.caption_page_port = port;
        auto w = open(s);
        EXPECT_TRUE(process_until([&] { return w->caption_page().server() != nullptr; }));
        return w;
    }

    std::unique_ptr<HttpProbe> viewer(MainWindow& w) {
        auto v = std::make_unique<HttpProbe>(w.caption_page().server()->port());
        v->get("/events", host(w.caption_page().server()->port()));
        return v;
    }
    static bool pump_until(const std::vector<HttpProbe*>& probes, const std::function<bool()>& done,
                           std::chrono::milliseconds bound = 10s) {
        return process_until(
            [&] {
                for (auto* p : probes) p->pump();
                return done();
            },
            bound);
    }

    static QString log_of(MainWindow& w) { return widget<QTextEdit>(w, "log")->toPlainText(); }
};

TEST_F(CaptionPageTest, TheBoxTurnsThePageOnAndOffAndTheSettingIsRemembered) {
    auto w = open(Settings{});
    auto* panel = &w->caption_page();
    EXPECT_EQ(widget<QCheckBox>(*panel, "chk_capage")->text(), "Caption page");
    EXPECT_EQ(widget<QPushButton>(*panel, "btn_capage_copy")->text(), "Copy");
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_capage")->isChecked());
    EXPECT_EQ(widget<QSpinBox>(*panel, "sp_capage_port")->value(), CaptionPagePanel::DEFAULT_PORT);
    EXPECT_EQ(panel->server(), nullptr);
    EXPECT_FALSE(widget<QPushButton>(*panel, "btn_capage_copy")->isEnabled());

    const auto port = free_port();
    widget<QSpinBox>(*panel, "sp_capage_port")->setValue(port);
    EXPECT_EQ(panel->server(), nullptr);  // the port alone starts nothing
    widget<QCheckBox>(*panel, "chk_capage")->setChecked(true);
    ASSERT_NE(panel->server(), nullptr);
    const QString url = QString("http://127.0.0.1:%1/").arg(port);
    EXPECT_EQ(widget<QLabel>(*panel, "lbl_capage_url")->text(), url);
    EXPECT_TRUE(log_of(*w).contains("[Caption page] Serving captions at " + url));
    EXPECT_EQ(json::parse(*read_file(SETTINGS_PATH()))["caption_page_port"], port);
    widget<QPushButton>(*panel, "btn_capage_copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), url);

    HttpProbe page(port);
    page.get("/", host(port));
    page.read_all();
    EXPECT_EQ(page.status(), 200);
    EXPECT_NE(page.body().find("<!DOCTYPE html>"), std::string::npos);

    widget<QCheckBox>(*panel, "chk_capage")->setChecked(false);
    EXPECT_EQ(panel->server(), nullptr);
    EXPECT_TRUE(widget<QLabel>(*panel, "lbl_capage_url")->text().isEmpty());
    EXPECT_EQ(json::parse(*read_file(SETTINGS_PATH()))["caption_page_port"], 0);
    HttpProbe gone(port);
    EXPECT_FALSE(gone.connected() && gone.get("/", host(port)) && gone.read_all().size() > 0);

    // A remembered port serves from the start.
    widget<QCheckBox>(*panel, "chk_capage")->setChecked(true);
    w.reset();
    auto again = open(Settings::load());
    EXPECT_TRUE(process_until([&] { return again->caption_page().server() != nullptr; }));
    EXPECT_EQ(again->caption_page().server()->port(), port);
    EXPECT_TRUE(widget<QCheckBox>(again->caption_page(), "chk_capage")->isChecked());
}

TEST_F(CaptionPageTest, ATakenPortIsLoggedAndThePanelGoesOn) {
    net::SseServer squatter(0, {});
    Settings s;
    s.caption_page_port = squatter.port();
    auto w = open(s);
    const QString expected = QString("[Caption page] Can't open port %1").arg(squatter.port());
    ASSERT_TRUE(process_until([&] { return log_of(*w).contains(expected); }));
    auto* panel = &w->caption_page();
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_capage")->isChecked());
    EXPECT_EQ(panel->server(), nullptr);
    EXPECT_FALSE(widget<QPushButton>(*panel, "btn_capage_copy")->isEnabled());
    // The choice stays for the next start; another port works at once.
    EXPECT_EQ(Settings::load().caption_page_port, squatter.port());
    const auto port = free_port();
    widget<QSpinBox>(*panel, "sp_capage_port")->setValue(port);
    widget<QCheckBox>(*panel, "chk_capage")->setChecked(true);
    ASSERT_NE(panel->server(), nullptr);
    EXPECT_EQ(panel->server()->port(), port);
    // The rest of the panel still answers.
    widget<QPushButton>(*w, "btn_preview")->click();
    EXPECT_EQ(w->overlay()->lines().items().size(), 1u);
}

// The preview sample is for placing the overlay: the overlay and the loopback
// page (for streaming software) show it, the audience's phones never do.
TEST_F(CaptionPageTest, ThePreviewNeverReachesTheAudiencePage) {
    Settings s;
    s.target_lang = "de";
    s.extra_target_langs = {"fr"};
    auto w = open_serving(s, free_port());
    auto& panel = w->caption_page();
    audience_on(panel);
    ASSERT_NE(panel.audience(), nullptr) << log_of(*w).toStdString();
    const std::string url = panel.audience()->url();
    const auto audience_port = static_cast<unsigned short>(panel.audience()->server().port());
    HttpProbe phone(audience_port);
    phone.get(url.substr(url.find('/', 7)) + "events?lang=de", host(audience_port));
    auto obs = viewer(*w);
    ASSERT_TRUE(pump_until({&phone, obs.get()}, [&] {
        return panel.audience()->server().viewers() == 1 && panel.server()->viewers() == 1;
    }));

    widget<QPushButton>(*w, "btn_preview")->click();
    ASSERT_EQ(w->overlay()->lines().items().size(), 1u);
    EXPECT_EQ(w->overlay()->lines().items()[0].translated, tq("preview.dst"));
    // A caption of the run after it: once the phone has that one, it would have had the preview.
    w->boards().add("de", QString::fromUtf8("안녕하세요"), "Guten Tag");
    ASSERT_TRUE(pump_until({&phone, obs.get()}, [&] {
        return !named(phone, "line").empty() && named(*obs, "line").size() == 2;
    })) << phone.data();
    const auto phone_lines = named(phone, "line");
    ASSERT_EQ(phone_lines.size(), 1u) << phone.data();
    EXPECT_EQ(phone_lines[0]["translated"], "Guten Tag");
    const auto obs_lines = named(*obs, "line");
    EXPECT_EQ(obs_lines[0]["translated"], tq("preview.dst").toStdString());
    EXPECT_EQ(obs_lines[1]["translated"], "Guten Tag");
    // Nor does a phone that connects afterwards get it with what is on show.
    HttpProbe late(audience_port);
    late.get(url.substr(url.find('/', 7)) + "events?lang=de", host(audience_port));
    ASSERT_TRUE(pump_until({&late}, [&] { return !named(late, "state").empty(); }));
    const auto shown = named(late, "state")[0]["lines"];
    ASSERT_EQ(shown.size(), 1u) << late.data();
    EXPECT_EQ(shown[0]["translated"], "Guten Tag");
}

TEST_F(CaptionPageTest, AHandEditedPortOutsideTheBoxRangeStaysOff) {
    for (int port : {80, 70000, -5}) {
        Settings s;
        s.caption_page_port = port;
        auto w = open(s);
        QApplication::processEvents();
        EXPECT_FALSE(widget<QCheckBox>(w->caption_page(), "chk_capage")->isChecked()) << port;
        EXPECT_EQ(w->caption_page().server(), nullptr) << port;
    }
}

TEST_F(CaptionPageTest, ThePageFollowsTheCaptionBoardAndRefusesStrangers) {
    Settings s;
    s.clear_after_sec = 1.0;
    s.show_source = true;
    auto w = open_serving(s, free_port());
    const auto port = w->caption_page().server()->port();
    auto a = viewer(*w);
    ASSERT_TRUE(pump_until({a.get()}, [&] { return w->caption_page().server()->viewers() == 1; }));

    // The preview reaches this page too: streaming software places its captions with it.
    widget<QPushButton>(*w, "btn_preview")->click();
    auto& boards = w->boards();
    boards.set_partial(QString::fromUtf8("말하는 <b>중</b>"));
    boards.add(boards.caption_lang(), QString::fromUtf8("둘째 줄"), "Second line");
    ASSERT_TRUE(pump_until({a.get()}, [&] { return !named(*a, "clear").empty(); }));
    const auto events = a->events();
    std::vector<std::string> order;
    for (const auto& e : events) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"state", "line", "partial", "line", "clear"}));
    const auto lines = named(*a, "line");
    EXPECT_EQ(lines[0]["translated"], "This is a caption preview. Translations will appear here.");
    EXPECT_EQ(lines[1]["source"], "둘째 줄");
    EXPECT_EQ(named(*a, "partial")[0]["text"], "말하는 <b>중</b>");

    // Only the page's own address is served.
    for (const auto& [method, target, h, status] :
         std::vector<std::tuple<std::string, std::string, std::string, int>>{
             {"GET", "/", "attacker.example:" + std::to_string(port), 403},
             {"POST", "/events", host(port), 405},
             {"GET", "/?lines=abc", host(port), 400},
             {"GET", "/settings.json", host(port), 404}}) {
        HttpProbe p(port);
        p.get(target, h, method);
        p.read_all();
        EXPECT_EQ(p.status(), status) << method << " " << target << " " << h;
    }
    std::vector<std::unique_ptr<HttpProbe>> more;
    for (int i = 0; i < 31; ++i) more.push_back(viewer(*w));
    ASSERT_TRUE(process_until([&] { return w->caption_page().server()->viewers() == 32; }));
    auto refused = viewer(*w);
    refused->read_all(2s);
    EXPECT_EQ(refused->status(), 503);
}

// A whole run: Korean speech narrated by the Deepgram stand-in, English from
// the Chat Completions stand-in, the page watched over HTTP and by Chromium.
class CaptionPageRunTest : public CaptionPageTest {
  protected:
    void SetUp() override {
        CaptionPageTest::SetUp();
        const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
        if (name)
            for (const auto& d : list_input_devices())
                if (d.name == name) mic = d.index;
        if (!mic) GTEST_SKIP() << "no real-time microphone; run inside scripts/test-session.sh";
        deepgram.narrate(korean);
        // The narration cycles; so do the answers (a run may outlast one round).
        for (int round = 0; round < 4; ++round)
            for (const auto& e : english) chat.script(standin::OpenAIChatStandin::answer(e));
    }

    // Headless Chromium's picture of `url`; empty when the browser failed.
    // Chromium shoots once the page has loaded, but the page's lines come over
    // its event stream afterwards. So the shot is of a page that frames the
    // caption page and holds its own load with an image that a plain loopback
    // server answers only once the browser's viewer has joined `page` (one
    // more than `viewers_before`), and a second later: the lines are drawn by
    // then, however slow the machine.
    QImage chromium_shot(const QString& url, const QString& png, const net::SseServer& page,
                         std::size_t viewers_before) {
        const QString exe = QStandardPaths::findExecutable("chromium");
        if (exe.isEmpty()) {
            ADD_FAILURE() << "chromium is missing (scripts/setup.sh installs it)";
            return {};
        }
        standin::Server hold{standin::Server::Mode::plain};
        hold.route("GET", "/hold", [&page, viewers_before](const standin::Request&) {
            const auto bound = std::chrono::steady_clock::now() + 30s;
            while (page.viewers() <= viewers_before && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(50ms);
            standin::Response r;
            r.content_type = "text/plain";
            r.delay = 1s;
            return r;
        });
        const auto frame = profile.path() / "frame.html";
        norvale::test::write_bytes(
            frame,
            "<!doctype html><html><body style=\"margin:0;background:transparent\">"
            "<iframe src=\"" +
                url.toStdString() +
                "\" style=\"border:0;width:1280px;height:360px;display:block\"></iframe>"
                "<img src=\"" +
                hold.http_url() +
                "/hold\" style=\"display:none\">"
                "</body></html>");
        QStringList args = {"--headless",
                            "--disable-gpu",
                            "--hide-scrollbars",
                            "--no-first-run",
                            "--user-data-dir=" + QString::fromStdString(profile.path().string()),
                            "--window-size=1280,360",
                            "--default-background-color=00000000",
                            "--screenshot=" + png,
                            QString::fromStdString("file://" + frame.string())};
        if (::geteuid() == 0) args.prepend("--no-sandbox");  // Chromium refuses root otherwise
        QProcess browser;
        browser.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        browser.start(exe, args);
        // The run goes on meanwhile: the GUI thread keeps feeding the page.
        const bool ended =
            process_until([&] { return browser.state() == QProcess::NotRunning; }, 60s);
        if (!ended) browser.kill();
        browser.waitForFinished(5000);
        return QImage(png);
    }

    std::optional<int> mic;
    const std::vector<std::string> korean = {"안녕하세요 여러분 만나서 반갑습니다",
                                             "오늘은 실시간 번역 자막을 보여 드리겠습니다",
                                             "이 자막은 방송 프로그램에도 나옵니다"};
    const std::vector<std::string> english = {"Hello everyone, nice to meet you.",
                                              "Today I will show you live translated captions.",
                                              "These captions also appear in streaming software."};
    standin::Server server;  // first: the clients must trust its authority
    standin::DeepgramStandin deepgram{server};
    standin::OpenAIChatStandin chat{server};
    test::ScopedEnv dg_url{"DEEPGRAM_URL", deepgram.url().c_str()};
    test::ScopedEnv chat_url{"OPENAI_CHAT_URL", chat.url().c_str()};
    test::ScopedEnv dg_key{"DEEPGRAM_API_KEY", "dg-test-key"};
    test::ScopedEnv oa_key{"OPENAI_API_KEY", "oa-test-key"};
    test::TempDir profile;
};

TEST_F(CaptionPageRunTest, ViewersGetPairsInOrderThePartialAndTheClear) {
    Settings s;
    s.input_device = *mic;
    s.silence_pause_min = 0;
    s.show_source = true;
    s.clear_after_sec = 3.0;  // longer than the narration's 2.4 s per sentence
    auto w = open_serving(s, free_port());
    const auto port = w->caption_page().server()->port();
    auto a = viewer(*w);
    ASSERT_TRUE(pump_until({a.get()}, [&] { return w->caption_page().server()->viewers() == 1; }));

    // The translations stream in a word every 30 ms: the overlay's board sees
    // each caption grow in place, the page only the whole pair.
    chat.stream_timing(0ms, 30ms);
    std::vector<QString> growth;
    QObject::connect(
        &w->boards(), &CaptionBoards::grown, [&](const std::string& lang, const BoardCaption& c) {
            if (lang == "en" && c.id == w->boards().caption_board().captions().back().id)
                growth.push_back(c.translation + (c.state == CaptionState::growing ? "…" : ""));
        });
    w->run().start();
    const auto two_whole = [&] {
        const auto lines = grown_lines(*a);
        return lines.size() >= 2 && !lines[1].value("growing", false);
    };
    ASSERT_TRUE(pump_until({a.get()}, two_whole, 40s)) << a->data();
    auto lines = grown_lines(*a);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i]["source"], korean[i]);
        EXPECT_EQ(lines[i]["translated"], english[i]);
    }
    EXPECT_FALSE(named(*a, "grow").empty()) << "the page saw no translation grow";
    ASSERT_FALSE(growth.empty());
    EXPECT_TRUE(std::find(growth.begin(), growth.end(), "Hello everyone,…") != growth.end())
        << growth.front().toStdString();
    EXPECT_TRUE(std::find(growth.begin(), growth.end(), QString::fromStdString(english[0])) !=
                growth.end());
    // The sentence grew as partial text before its pair arrived.
    const auto events = a->events();
    const auto first_line =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "line"; });
    const auto first_partial =
        std::find_if(events.begin(), events.end(), [&](const HttpProbe::Event& e) {
            return e.name == "partial" && !json::parse(e.data)["text"].get<std::string>().empty();
        });
    ASSERT_NE(first_partial, events.end());
    EXPECT_LT(first_partial - events.begin(), first_line - events.begin());
    EXPECT_EQ(korean[0].rfind(json::parse(first_partial->data)["text"].get<std::string>(), 0), 0u);

    // A page that reconnects gets the lines still on screen first.
    const auto last_seen = grown_lines(*a).back();
    auto b = viewer(*w);
    ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] { return !b->events().empty(); }));
    ASSERT_EQ(b->events()[0].name, "state");
    const auto state = json::parse(b->events()[0].data);
    ASSERT_FALSE(state["lines"].empty());
    EXPECT_NE(std::find(state["lines"].begin(), state["lines"].end(), last_seen),
              state["lines"].end());

    // A browser draws the page during the run.
    std::filesystem::path shot_dir = profile.path();
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d) shot_dir = d;
    const auto png = QString::fromStdString((shot_dir / "caption_page_chromium.png").string());
    const QImage shot = chromium_shot(QString("http://127.0.0.1:%1/").arg(port), png,
                                      *w->caption_page().server(), 2);
    ASSERT_FALSE(shot.isNull()) << png.toStdString();
    EXPECT_TRUE(shot.hasAlphaChannel());
    EXPECT_EQ(qAlpha(shot.pixel(5, 5)), 0);  // the page itself is transparent
    int white = 0, boxed = 0;
    for (int y = shot.height() / 2; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) {
            const QRgb p = shot.pixel(x, y);
            if (qAlpha(p) > 0) ++boxed;
            if (qAlpha(p) == 255 && qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240) ++white;
        }
    EXPECT_GT(boxed, 1000);  // the caption box
    EXPECT_GT(white, 50);    // its white caption text

    // Stop: the last lines stay for the hold time, then a clear follows, and
    // nothing after it shows text. (On a loaded machine a pause in the run can
    // clear the page before the stop as well, so an earlier clear proves nothing.)
    w->run().stop();
    ASSERT_TRUE(pump_until(
        {a.get(), b.get()}, [&] { return w->run().pipeline() == nullptr; }, 20s));
    const auto cleared_after_last_line = [](const HttpProbe& v) {
        const auto events = v.events();
        const auto last = [&](std::string_view name) {
            return std::find_if(events.rbegin(), events.rend(),
                                [&](const HttpProbe::Event& e) { return e.name == name; });
        };
        const auto clear = last("clear");
        if (clear == events.rend() || clear > last("line")) return false;
        return std::all_of(events.rbegin(), clear, [](const HttpProbe::Event& e) {
            return e.name == "partial" && json::parse(e.data)["text"] == "";
        });
    };
    EXPECT_TRUE(pump_until({a.get(), b.get()}, [&] {
        return cleared_after_last_line(*a) && cleared_after_last_line(*b);
    })) << a->data();
    auto c = viewer(*w);
    ASSERT_TRUE(pump_until({c.get()}, [&] { return !c->events().empty(); }));
    EXPECT_TRUE(json::parse(c->events()[0].data)["lines"].empty());
    process_until([&] { return w->mic().monitoring(); }, 10s);  // see open()
}

}  // namespace

// Phones in the room during a run: the panel's QR code leads to the audience
// page, which serves each language of the run on its own channel, and a
// phone-sized Chromium picks its language there. NORVALE_SHOT_DIR keeps its
// pictures.
TEST_F(CaptionPageRunTest, TheAudiencePageFromTheQrCodeServesEachLanguageOfTheRun) {
    const std::vector<std::string> japanese = {"皆さん、こんにちは。",
                                               "今日はライブ翻訳字幕をお見せします。",
                                               "この字幕は配信ソフトにも表示されます。"};
    const std::vector<std::string> french = {"Bonjour à tous, ravi de vous rencontrer.",
                                             "Aujourd'hui, je vais vous montrer des sous-titres "
                                             "traduits en direct.",
                                             "Ces sous-titres apparaissent aussi dans le logiciel "
                                             "de diffusion."};
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < korean.size(); ++i) {
            chat.script_into("日本語", standin::OpenAIChatStandin::answer(japanese[i]));
            chat.script_into("Français", standin::OpenAIChatStandin::answer(french[i]));
        }
    Settings s;
    s.input_device = *mic;
    s.silence_pause_min = 0;
    s.show_source = true;
    s.extra_target_langs = {"ja", "fr"};
    auto w = open(s);
    auto& panel = w->caption_page();
    audience_on(panel);
    ASSERT_NE(panel.audience(), nullptr) << log_of(*w).toStdString();
    EXPECT_EQ(panel.audience()->langs(), (std::vector<std::string>{"en", "ja", "fr"}));

    // What a phone gets from the code: "http://127.0.0.1:<port>/<token>/".
    const std::string url =
        test::decode_qr(widget<QLabel>(panel, "lbl_audience_qr")->pixmap().toImage());
    ASSERT_EQ(url, panel.audience()->url());
    const auto port = static_cast<unsigned short>(panel.audience()->server().port());
    const std::string path = url.substr(url.find('/', 7));
    std::map<std::string, std::unique_ptr<HttpProbe>> phones;
    for (const std::string lang : {"en", "ja", "fr"}) {
        phones[lang] = std::make_unique<HttpProbe>(port);
        phones[lang]->get(path + "events?lang=" + lang, host(port));
    }
    const auto all = [&] {
        std::vector<HttpProbe*> out;
        for (auto& [lang, p] : phones) out.push_back(p.get());
        return out;
    };
    ASSERT_TRUE(pump_until(all(), [&] { return panel.audience()->server().viewers() == 3; }));

    w->run().start();
    ASSERT_TRUE(pump_until(
        all(),
        [&] {
            for (auto& [lang, p] : phones) {
                const auto lines = grown_lines(*p);
                if (lines.size() < 2 || lines[1].value("growing", false)) return false;
            }
            return true;
        },
        40s))
        << log_of(*w).toStdString();
    for (const auto& [lang, expected] : std::map<std::string, const std::vector<std::string>*>{
             {"en", &english}, {"ja", &japanese}, {"fr", &french}}) {
        SCOPED_TRACE(lang);
        const auto lines = grown_lines(*phones[lang]);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(lines[i]["source"], korean[i]);
            EXPECT_EQ(lines[i]["translated"], (*expected)[i]);
        }
    }

    // A phone opens the code's address and picks French, then Japanese, on
    // the page's own picker (English first, in the run's order).
    test::Browser phone(profile.path() / "phone");
    ASSERT_TRUE(phone.running()) << "chromium is missing (scripts/setup.sh installs it)";
    ASSERT_TRUE(phone.attach());
    phone.call("Emulation.setDeviceMetricsOverride",
               {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}});
    phone.call("Page.navigate", {{"url", url}});
    const auto latest_in = [](const std::vector<std::string>& lines) {
        return "[" + test::js_string(lines[0]) + "," + test::js_string(lines[1]) + "," +
               test::js_string(lines[2]) +
               "].includes(document.querySelector('.latest .tr')?.textContent)";
    };
    ASSERT_TRUE(phone.wait_for(latest_in(english))) << phone.eval("document.body.innerText");
    std::filesystem::path shot_dir = profile.path();
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d) shot_dir = d;
    for (const auto& [steps, lines, name] :
         std::vector<std::tuple<int, const std::vector<std::string>*, std::string>>{
             {2, &french, "audience_run_fr.png"}, {-1, &japanese, "audience_run_ja.png"}}) {
        SCOPED_TRACE(name);
        phone.eval("document.getElementById('lang').focus()");
        for (int i = 0; i < std::abs(steps); ++i)
            phone.key(steps > 0 ? "ArrowDown" : "ArrowUp", steps > 0 ? 40 : 38);
        ASSERT_TRUE(phone.wait_for(latest_in(*lines))) << phone.eval("document.body.innerText");
        const auto text = phone.eval("document.body.innerText").get<std::string>();
        for (const auto& line : english) EXPECT_EQ(text.find(line), std::string::npos);
        const QImage shot = phone.screenshot();
        EXPECT_EQ(shot.size(), QSize(390, 844));
        shot.save(QString::fromStdString((shot_dir / name).string()));
    }

    w->run().stop();
    ASSERT_TRUE(pump_until(
        all(), [&] { return w->run().pipeline() == nullptr; }, 20s));
    process_until([&] { return w->mic().monitoring(); }, 10s);  // see open()
}

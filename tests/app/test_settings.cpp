/*
 * Checks how a Settings object gets its values from the environment, the settings file and the
 * credential store, and what it writes back. The fixture clears all three, then a test typically
 * writes raw JSON or sets variables, loads, and compares fields or the exact saved text. Defaults
 * for the provider and models come from a snapshot that take_env_defaults() refreshes, so a test
 * changing those variables must call it before creating a Settings. The tests at the end cover the
 * application folder and the language table without the fixture.
 */
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using norvale::test::ScopedEnv;
using norvale::test::write_bytes;

namespace {

// The exact text of a default save: field order, two-space indent, decimals kept as 8.0, and no
// newline after the closing brace. Other tests search and replace inside this string, so a changed
// line here may need the same change there. Both key fields stay empty because the keys themselves
// go to the credential store.
const char* const DEFAULT_FILE =
    "{\n"
    "  \"input_device\": null,\n"
    "  \"source_lang\": \"ko\",\n"
    "  \"target_lang\": \"en\",\n"
    "  \"stt_provider\": \"deepgram\",\n"
    "  \"deepgram_model\": \"nova-3\",\n"
    "  \"openai_stt_model\": \"gpt-4o-mini-transcribe\",\n"
    "  \"translate_model\": \"gpt-4.1-nano\",\n"
    "  \"screen_index\": 0,\n"
    "  \"position\": \"bottom\",\n"
    "  \"font_size\": 42,\n"
    "  \"show_source\": false,\n"
    "  \"max_lines\": 2,\n"
    "  \"clear_after_sec\": 8.0,\n"
    "  \"overlay_opacity\": 0.65,\n"
    "  \"margin_px\": 40,\n"
    "  \"ui_lang\": \"ko\",\n"
    "  \"silence_pause_min\": 2.0,\n"
    "  \"silence_threshold\": 0.01,\n"
    "  \"deepgram_api_key\": \"\",\n"
    "  \"openai_api_key\": \"\",\n"
    "  \"caption_page_port\": 0,\n"
    "  \"subtitle_formats\": \"srt\",\n"
    "  \"extra_target_langs\": [],\n"
    "  \"input_source\": \"\"\n"
    "}";

// Every test starts with no settings file, no key variables and fresh defaults.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // remove_all accepts a missing path and also clears a folder, which
        // FailedSaveReportsTheSystemMessageAndKeepsValues puts in this place and leaves behind if
        // it stops early.
        std::filesystem::remove_all(SETTINGS_PATH());
        // The guards live in env_ so that the variables stay unset after SetUp returns, for the
        // whole test body.
        for (const char* name : {"STT_PROVIDER", "DEEPGRAM_MODEL", "OPENAI_STT_MODEL",
                                 "TRANSLATE_MODEL", "DEEPGRAM_API_KEY", "OPENAI_API_KEY"})
            env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        // A new in-memory store for each test keeps one test's keys from turning up in the next
        // load.
        install_credential_store(make_memory_store());
        // Must follow the unsetting above; otherwise the snapshot would pick up the provider and
        // model of the developer's own environment.
        take_env_defaults();
    }
    // A test's own ScopedEnv objects end with its body, before this runs, so nested overrides are
    // undone in reverse order.
    void TearDown() override { env_.clear(); }

    static std::string saved() { return read_file(SETTINGS_PATH()).value_or("<missing>"); }

    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SettingsTest, FirstSaveWritesDefaultsByteForByte) {
    auto s = Settings::load();
    s.save();
    EXPECT_EQ(saved(), DEFAULT_FILE);
}

// A file written before the caption page, the subtitle formats and the extra
// caption languages existed loads as before; they join at the next save and
// survive a round trip.
TEST_F(SettingsTest, LaterFieldsAreOptionalAndRemembered) {
    std::string older = DEFAULT_FILE;
    // Starts at the comma after openai_api_key, so cutting it out leaves valid JSON. It must match
    // DEFAULT_FILE exactly: if find() returned npos, replace() would throw.
    const std::string later =
        ",\n  \"caption_page_port\": 0,\n  \"subtitle_formats\": \"srt\",\n"
        "  \"extra_target_langs\": [],\n  \"input_source\": \"\"";
    older.replace(older.find(later), later.size(), "");
    // 15 is the length of the searched text, quotes included.
    older.replace(older.find("\"font_size\": 42"), 15, "\"font_size\": 30");
    write_bytes(SETTINGS_PATH(), older);
    auto s = Settings::load();
    EXPECT_EQ(s.font_size, 30);
    EXPECT_EQ(s.caption_page_port, 0);
    EXPECT_EQ(s.subtitle_formats, "srt");
    EXPECT_TRUE(s.extra_target_langs.empty());
    EXPECT_TRUE(s.input_source.empty());
    s.caption_page_port = 8765;
    s.subtitle_formats = "srt,vtt";
    s.extra_target_langs = {"ja", "de"};
    s.save();
    // The expected piece runs from openai_api_key to the closing brace, which pins the order of
    // the later fields and shows that nothing follows them.
    EXPECT_NE(saved().find("  \"openai_api_key\": \"\",\n  \"caption_page_port\": 8765,\n"
                           "  \"subtitle_formats\": \"srt,vtt\",\n"
                           "  \"extra_target_langs\": [\"ja\", \"de\"],\n"
                           "  \"input_source\": \"\"\n}"),
              std::string::npos)
        << saved();
    const auto back = Settings::load();
    EXPECT_EQ(back.caption_page_port, 8765);
    EXPECT_EQ(back.subtitle_formats, "srt,vtt");
    EXPECT_EQ(back.extra_target_langs, (std::vector<std::string>{"ja", "de"}));
}

// What a hand-edited or foreign file holds is cut down to the languages a run
// can translate into beside the caption language.
TEST_F(SettingsTest, ExtraCaptionLanguagesKeepOnlyUsableCodes) {
    using Langs = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* file;
        Langs langs;
    };
    // Codes are matched case-sensitively, so "JA" is unknown, and "en" goes because it is the
    // default target_lang. In the third case the list comes before "target_lang": "fr" in the
    // file, yet "fr" is dropped, so filtering has to wait until all keys are read. The limit
    // counts accepted codes only: in the fifth case two "en" and "xx" are skipped, ja, de, fr, es
    // and ru fill the five places, and "pt" is left out.
    const Case cases[] = {
        {"kept in their order", R"({"extra_target_langs": ["ja", "de"]})", {"ja", "de"}},
        {"unknown codes, duplicates, non-text entries and the caption language dropped",
         R"({"extra_target_langs": ["xx", "ja", "JA", 7, "ja", "en", null, "de"]})",
         {"ja", "de"}},
        {"the caption language is judged after the whole file is read",
         R"({"extra_target_langs": ["fr", "ja"], "target_lang": "fr"})",
         {"ja"}},
        {"no more than five",
         R"({"extra_target_langs": ["ja", "de", "fr", "es", "ru", "pt", "vi"]})",
         {"ja", "de", "fr", "es", "ru"}},
        {"five usable ones found past the dropped ones",
         R"({"extra_target_langs": ["en", "en", "ja", "xx", "de", "fr", "es", "ru", "pt"]})",
         {"ja", "de", "fr", "es", "ru"}},
        {"not a list", R"({"extra_target_langs": "ja"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(SETTINGS_PATH(), c.file);
        EXPECT_EQ(Settings::load().extra_target_langs, c.langs);
    }
}

TEST_F(SettingsTest, NonAsciiAndEscapesWrittenAsTheyAreAndReadBack) {
    auto s = Settings::load();
    s.translate_model = "모델-ü \"q\" \\ \t";
    s.input_device = 3;
    s.input_source = "alsa_input.usb-Mikro_ü-00.mono-fallback";
    s.clear_after_sec = 12.5;
    s.save();
    const std::string text = saved();
    EXPECT_NE(text.find("  \"input_device\": 3,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"translate_model\": \"모델-ü \\\"q\\\" \\\\ \\t\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"clear_after_sec\": 12.5,\n"), std::string::npos);
    // No comma after the value, as this is the last field.
    EXPECT_NE(text.find("  \"input_source\": \"alsa_input.usb-Mikro_ü-00.mono-fallback\"\n"),
              std::string::npos);
    const auto back = Settings::load();
    EXPECT_EQ(back.input_source, s.input_source);
    EXPECT_EQ(back.translate_model, s.translate_model);
    EXPECT_EQ(back.input_device, 3);
    EXPECT_EQ(back.clear_after_sec, 12.5);
}

struct LoadCase {
    const char* name;
    const char* file;  // nullptr: no file
    int font_size;
    std::string source_lang;
    std::optional<int> input_device;
};

TEST_F(SettingsTest, LoadCases) {
    // Text that is not a whole JSON object is dropped entirely: the truncated case has a readable
    // font_size of 30 but still gives 42. Inside a valid object the fallback is per field, so
    // "big" costs only font_size while source_lang and input_device are taken. 30.5 is not rounded
    // and 99999999999, too large for an int, is not cut down; both give the default. Beyond type
    // and integer range these values are not judged, so 500 and "xx" stay.
    const LoadCase cases[] = {
        {"missing", nullptr, 42, "ko", std::nullopt},
        {"list", "[1, 2, 3]", 42, "ko", std::nullopt},
        {"not json", "font_size = 30", 42, "ko", std::nullopt},
        {"truncated", "{\"font_size\": 30, \"source", 42, "ko", std::nullopt},
        {"one key and an unknown one", "{\"font_size\": 30, \"colour\": \"red\"}", 30, "ko",
         std::nullopt},
        {"type mismatch keeps that default only",
         "{\"font_size\": \"big\", \"source_lang\": \"ja\", \"input_device\": 2}", 42, "ja", 2},
        {"decimal for an integer field", "{\"font_size\": 30.5, \"input_device\": \"x\"}", 42, "ko",
         std::nullopt},
        {"integer beyond range", "{\"font_size\": 99999999999}", 42, "ko", std::nullopt},
        {"unchecked values stay", "{\"font_size\": 500, \"source_lang\": \"xx\"}", 500, "xx",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case that has no file would load the one written by the case before it.
        std::filesystem::remove_all(SETTINGS_PATH());
        if (c.file) write_bytes(SETTINGS_PATH(), c.file);
        const auto s = Settings::load();
        EXPECT_EQ(s.font_size, c.font_size);
        EXPECT_EQ(s.source_lang, c.source_lang);
        EXPECT_EQ(s.input_device, c.input_device);
        EXPECT_EQ(s.target_lang, "en");
        EXPECT_EQ(s.clear_after_sec, 8.0);
    }
}

// The conversion goes one way: 5 is taken as 5.0, whereas LoadCases shows 30.5 refused for an
// integer field. show_source keeps its default of false, where a converted 1 would have given
// true.
TEST_F(SettingsTest, IntegerGivenForDecimalFieldIsTaken) {
    write_bytes(SETTINGS_PATH(), "{\"clear_after_sec\": 5, \"show_source\": 1}");
    const auto s = Settings::load();
    EXPECT_EQ(s.clear_after_sec, 5.0);
    EXPECT_FALSE(s.show_source);  // 1 is not a boolean
}

TEST_F(SettingsTest, SaveDropsUnknownKeys) {
    write_bytes(SETTINGS_PATH(), "{\"font_size\": 30, \"colour\": \"red\"}");
    Settings::load().save();
    std::string expected = DEFAULT_FILE;
    // The first "42" in DEFAULT_FILE is the font size, so this changes that value alone. The rest
    // must come out as defaults, since a save writes the full set of fields even if the loaded
    // file had one.
    expected.replace(expected.find("42"), 2, "30");
    EXPECT_EQ(saved(), expected);
}

// For these defaults a variable that is set but empty counts as a value, so the provider becomes
// "". Only unset ones leave the built-in default. Key variables behave differently, as
// KeyVariablesSetButEmptyFallBackToFields shows.
TEST_F(SettingsTest, EnvironmentDefaultsUnsetVersusEmpty) {
    ScopedEnv provider("STT_PROVIDER", "");
    ScopedEnv model("DEEPGRAM_MODEL", "nova-2");
    // Repeats the snapshot from SetUp, which was taken with these variables unset.
    take_env_defaults();
    const Settings s;
    EXPECT_EQ(s.stt_provider, "");
    EXPECT_EQ(s.deepgram_model, "nova-2");
    EXPECT_EQ(s.openai_stt_model, "gpt-4o-mini-transcribe");
    EXPECT_EQ(s.translate_model, "gpt-4.1-nano");
}

TEST_F(SettingsTest, EnvironmentDefaultsAreTakenOnce) {
    ScopedEnv provider("STT_PROVIDER", "openai");
    take_env_defaults();
    ::setenv("STT_PROVIDER", "deepgram", 1);  // later changes have no effect
    EXPECT_EQ(Settings().stt_provider, "openai");
}

TEST_F(SettingsTest, SavedValueBeatsEnvironmentDefaultButKeyVariablesStillWin) {
    Settings first;
    first.openai_api_key = "sk-stored";
    // Saved before the variables are set, so the file records "deepgram" and the store holds
    // "sk-stored".
    first.save();
    ScopedEnv provider("STT_PROVIDER", "openai");
    ScopedEnv key("OPENAI_API_KEY", "sk-from-env");
    take_env_defaults();
    const auto s = Settings::load();
    EXPECT_EQ(s.stt_provider, "deepgram");
    // The variable wins only in what oa_key() returns. The field keeps the stored key, so the
    // environment's key does not replace it in the object.
    EXPECT_EQ(s.openai_api_key, "sk-stored");
    EXPECT_EQ(s.oa_key(), "sk-from-env");
}

// No take_env_defaults() is needed here, because dg_key() looks at the variable itself rather than
// at the snapshot.
TEST_F(SettingsTest, KeyVariablesSetButEmptyFallBackToFields) {
    ScopedEnv dg("DEEPGRAM_API_KEY", "");
    Settings s;
    s.deepgram_api_key = "dg-field";
    EXPECT_EQ(s.dg_key(), "dg-field");
    ::setenv("DEEPGRAM_API_KEY", "dg-env", 1);
    EXPECT_EQ(s.dg_key(), "dg-env");  // read at every call
}

TEST_F(SettingsTest, DirectModeTable) {
    struct Case {
        const char* oa;
        const char* dg;
        const char* provider;
        bool direct;
    };
    // The OpenAI key is needed in every direct case; the Deepgram key matters only when the
    // provider is "deepgram". So "sk" alone is enough with "openai" but not with "deepgram", and
    // "dg" alone does not help. The fixture has unset the key variables, so the fields decide.
    const Case cases[] = {
        {"sk", "dg", "deepgram", true}, {"sk", "", "openai", true}, {"sk", "", "deepgram", false},
        {"", "dg", "openai", false},    {"", "", "openai", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.oa) + "/" + c.dg + "/" + c.provider);
        Settings s;
        s.openai_api_key = c.oa;
        s.deepgram_api_key = c.dg;
        s.stt_provider = c.provider;
        EXPECT_EQ(s.direct_mode(), c.direct);
    }
}

TEST_F(SettingsTest, KeysGoToTheStoreAndNeverIntoTheFile) {
    Settings s;
    s.deepgram_api_key = "dg-secret-1234";
    s.openai_api_key = "sk-secret-5678";
    s.save();
    // Equality with the default text proves that both key fields were written empty, not just that
    // the secrets are absent.
    EXPECT_EQ(saved(), DEFAULT_FILE);
    EXPECT_EQ(credential_store()->get(DG_KEY_ENTRY), "dg-secret-1234");
    EXPECT_EQ(credential_store()->get(OA_KEY_ENTRY), "sk-secret-5678");
    const auto back = Settings::load();
    EXPECT_EQ(back.deepgram_api_key, "dg-secret-1234");
    EXPECT_EQ(back.openai_api_key, "sk-secret-5678");
    // Start-up reads only the UI language and leaves the store alone.
    const auto light = Settings::load(Settings::Keys::skip);
    // With Keys::skip an empty key means it was not looked up, not that none is stored.
    EXPECT_EQ(light.deepgram_api_key, "");
    EXPECT_EQ(light.ui_lang, "ko");

    s.deepgram_api_key.clear();  // an emptied key leaves no entry
    s.save();
    EXPECT_EQ(credential_store()->get(DG_KEY_ENTRY), std::nullopt);
}

// A key in clear text is accepted on load, and the next save puts it in the store and blanks it in
// the file. The 20 below is the length of the replaced text, from the first quote to the empty
// value.
TEST_F(SettingsTest, ClearKeyInOldFileMovesToTheStore) {
    std::string old = DEFAULT_FILE;
    old.replace(old.find("\"openai_api_key\": \"\""), 20, "\"openai_api_key\": \"sk-old\"");
    write_bytes(SETTINGS_PATH(), old);
    const auto s = Settings::load();
    EXPECT_EQ(s.openai_api_key, "sk-old");
    s.save();
    EXPECT_EQ(saved(), DEFAULT_FILE);
    EXPECT_EQ(credential_store()->get(OA_KEY_ENTRY), "sk-old");
}

TEST_F(SettingsTest, FailedSaveReportsTheSystemMessageAndKeepsValues) {
    // A folder in the way makes the write fail even for root, which file permissions would not.
    std::filesystem::create_directory(SETTINGS_PATH());  // a folder where the file should be
    Settings s;
    s.font_size = 77;
    try {
        s.save();
        FAIL() << "save into a folder succeeded";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
        // Looks for a word from the system's own error text, so the cause must reach the message
        // along with the file name.
        EXPECT_NE(std::string(e.what()).find("directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.font_size, 77);
    std::filesystem::remove(SETTINGS_PATH());
}

// SETTINGS_PATH() is worked out at each call, so it follows a variable changed while the program
// runs.
TEST(AppDir, EnvironmentOverridesAndSettingsPathFollows) {
    ScopedEnv dir("NORVALE_APP_DIR", "/tmp/elsewhere");
    EXPECT_EQ(app_dir(), std::filesystem::path("/tmp/elsewhere"));
    EXPECT_EQ(SETTINGS_PATH(), std::filesystem::path("/tmp/elsewhere/settings.json"));
}

// Needs a run from the build tree. Subfolders can have a CMakeLists.txt of their own, so
// app/config.h is checked as well to pin down the root.
TEST(AppDir, FromTheBuildTreeItIsTheProjectRoot) {
    ScopedEnv dir("NORVALE_APP_DIR", nullptr);
    EXPECT_TRUE(std::filesystem::exists(app_dir() / "CMakeLists.txt")) << app_dir();
    EXPECT_TRUE(std::filesystem::exists(app_dir() / "app" / "config.h")) << app_dir();
}

// Joining the codes into one string checks number, order and spelling at once; each code adds a
// space, hence the one at the end. An unknown code comes back from language_name() unchanged.
TEST(Languages, ThirteenCodesInOrder) {
    std::string codes;
    for (const auto& l : LANGUAGES) codes += std::string(l.code) + " ";
    EXPECT_EQ(codes, "ko en ja zh es fr de vi th tl id pt ru ");
    EXPECT_EQ(language_name("vi"), "Tiếng Việt");
    EXPECT_EQ(language_name("xx"), "xx");
    EXPECT_EQ(APP_VERSION, "1.0.0");
}

}  // namespace

/*
 * Checks how language codes map to numbers and how keys turn into texts, falling back to English.
 * The code tests need only the console language hook. The translation tests write language files
 * into a temporary image, start the real drawing layer over it, then look up keys and turn the
 * prepared glyphs back into UTF-8 for comparison. Files have to be written before the start, and
 * the debug log is read afterwards to see which fallbacks were reported. The hook's language is
 * shared state, so it is reset around the tests.
 */
#include "i18n/i18n.hpp"

#include <3ds.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug.hpp"
#include "fixtures.hpp"
#include "gpu_hooks.h"
#include "gui/gui.hpp"
#include "layer.h"
#include "shell_hooks.h"

namespace {

// The index is the Language value, so the order matters: kCodes[3] is "fr". Index 0 stands for the
// system language and has no file of its own, which is why the loops over languages start at 1.
const char* const kCodes[] = {"sy", "jp", "en", "fr", "de", "it", "es", "zh", "ko", "nl", "pt", "ru", "tw"};
const char* const kKeys[] = {"TEXT_WELCOME", "TEXT_PRESS_A_CONTINUE", "TEXT_LOADING_GENERIC"};

// The glyphs of a prepared text, back as UTF-8.
std::string Glyphs(staticString text) {
    // Encodes each code point by its size. U+00E9 takes the two-byte branch and gives C3 A9;
    // U+3053 takes the three-byte branch and gives E3 81 93. The text must not be null, which
    // Lookup checks first.
    std::string out;
    for (size_t i = 0; i < text->end - text->begin; ++i) {
        const u32 c = gpu_hook_text_codepoint(text, i);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Gives "(none)" for a null result, so a missing translation shows up as a readable mismatch and
// differs from a translation that is empty.
std::string Lookup(int lang, const std::string& key) {
    staticString text = i18n::LocalizeStatic(lang, key);
    return text ? Glyphs(text) : "(none)";
}

bool WriteText(const std::string& path, const std::string& text) {
    return fixtures::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(LanguageCodes, CodesAndNumbers) {
    shell_hook_reset();
    for (int lang = 1; lang <= 12; ++lang) {
        EXPECT_EQ(i18n::Code2Int(kCodes[lang]), lang);
        EXPECT_EQ(i18n::Int2Code(lang), kCodes[lang]);
        EXPECT_EQ(getLanguageString(lang), kCodes[lang]);
    }
    // Only an exact, lower-case match counts: a prefix, a trailing blank or newline and a longer
    // word all end up as English.
    for (const char* other : {"JP", "", "english", "e", "en ", "tw\n", "s"}) EXPECT_EQ(i18n::Code2Int(other), LANG_EN) << other;
    EXPECT_EQ(i18n::Int2Code(0), "sy");
    // 256 would become 0, and so "sy", if the number were ever narrowed to eight bits. The last
    // value is the smallest int, written as a subtraction because 2147483648 does not fit an int
    // literal.
    for (int other : {13, -1, 99, 255, 256, -2147483647 - 1}) {
        EXPECT_EQ(i18n::Int2Code(other), "en") << other;
        EXPECT_EQ(getLanguageString(other), "en") << other;
    }
}

// The console's language n (0..11) is the Language value n + 1; anything
// else, or a language that cannot be read, is English. Asked at every call.
TEST(LanguageCodes, SystemLanguage) {
    // For example, console language 2 is Language value 3, "fr".
    for (int console = 0; console <= 11; ++console) {
        shell_hook_set_language(console);
        EXPECT_EQ(getSystemLanguage(), console + 1);
        EXPECT_EQ(getSystemLanguageString(), kCodes[console + 1]);
        EXPECT_EQ(getLanguageString(LANG_SYSTEM), kCodes[console + 1]);
        EXPECT_EQ(i18n::Code2Int("sy"), console + 1);
    }
    // 12 is the first value past the table: adding one would give 13, which has no code.
    for (int console : {12, 200, -1}) {
        shell_hook_set_language(console);
        EXPECT_EQ(getSystemLanguage(), LANG_EN) << console;
        EXPECT_EQ(getSystemLanguageString(), "en") << console;
        EXPECT_EQ(i18n::Code2Int("sy"), LANG_EN) << console;
    }
    shell_hook_reset();
}

// The tables need the drawing layer's static text buffer, so these run the
// real Gui::Init on a console thread over a read-only image of their own.
class TranslationTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_hook_reset();
        ASSERT_EQ(mkdir(romfs.file("gfx").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(romfs.file("i18n").c_str(), 0755), 0);
        // The sheet comes from the build directory, so these tests need the built sprites; an
        // empty read stops the test here, before the drawing layer is started.
        const std::vector<uint8_t> sheet = fixtures::ReadFile(ORVANTA_BINARY_DIR "/romfs/gfx/sprites.t3x");
        ASSERT_FALSE(sheet.empty());
        ASSERT_TRUE(fixtures::WriteFile(romfs.file("gfx/sprites.t3x"), sheet));
        ASSERT_EQ(mkdir(sd.file("3ds").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sd.file("3ds/orvanta").c_str(), 0755), 0);
    }
    void TearDown() override {
        // A test that failed before Start finished has no drawing layer to shut down.
        if (started) Stop();
        shell_hook_reset();
    }

    void Lang(const std::string& code, const std::string& json) {
        // The result is ignored on purpose: a test may replace a file that AllLanguages wrote, and
        // then the directory already exists.
        mkdir(romfs.file("i18n/" + code).c_str(), 0755);
        ASSERT_TRUE(WriteText(romfs.file("i18n/" + code + "/lang.json"), json));
    }
    // Every language with its own welcome text, and an English file that
    // also has a key of its own.
    void AllLanguages() {
        for (int lang = 1; lang <= 12; ++lang) {
            const std::string code = kCodes[lang];
            if (code == "en")
                Lang(code, R"({"TEXT_WELCOME": "Hello", "TEXT_LOADING_GENERIC": "Loading", "ONLY_EN": "EnglishOnly"})");
            else
                Lang(code, "{\"TEXT_WELCOME\": \"Hello-" + code + "\"}");
        }
    }

    // The directories are set before the mount that uses them, and the log is opened before
    // Gui::Init so that messages from loading translations are kept. The started flag is set last,
    // so a failed mount leaves it false.
    void Start() {
        layer_fs_set_romfs_dir(romfs.path().c_str());
        layer_fs_set_sd_root(sd.path().c_str());
        layer_thread_mark_console(true);
        ASSERT_EQ(romfsMountSelf("romfs"), 0);
        debug_init(true);
        gfxInitDefault();
        Gui::Init(&settings);
        started = true;
    }
    void Stop() {
        Gui::Exit();
        debug_exit();
        romfsUnmount("romfs");
        layer_thread_mark_console(false);
        started = false;
    }
    // The debug log so far; read as the host, past the device mapping.
    std::string Log() {
        LayerHostScope host;
        const std::vector<uint8_t> bytes = fixtures::ReadFile(sd.file("3ds/orvanta/recent.log"));
        return std::string(bytes.begin(), bytes.end());
    }

    fixtures::TempDir romfs;
    fixtures::TempDir sd;
    // Gui::Init receives its address, so it is a member and outlives the Stop in TearDown.
    settings_t settings;
    bool started = false;
};

TEST_F(TranslationTest, EachLanguageItsOwnTextElseEnglish) {
    AllLanguages();
    Start();
    for (int lang = 1; lang <= 12; ++lang) {
        SCOPED_TRACE(kCodes[lang]);
        const std::string code = kCodes[lang];
        EXPECT_EQ(Lookup(lang, "TEXT_WELCOME"), code == "en" ? "Hello" : "Hello-" + code);
        // The fallback works per key: the other languages' files have only the welcome text, so
        // this one must come from English even though their own file loaded.
        EXPECT_EQ(Lookup(lang, "TEXT_LOADING_GENERIC"), "Loading");
        EXPECT_EQ(Lookup(lang, "ONLY_EN"), "EnglishOnly");
        EXPECT_EQ(i18n::LocalizeStatic(lang, "NOWHERE"), nullptr);
    }
    for (int other : {13, -1, 99}) EXPECT_EQ(Lookup(other, "TEXT_WELCOME"), "Hello") << other;

    // LANG_SYSTEM follows the console at every lookup.
    shell_hook_set_language(2);
    // Console language 2 is French and 11 is "tw"; both are followed although the drawing layer is
    // already running.
    EXPECT_EQ(Lookup(LANG_SYSTEM, "TEXT_WELCOME"), "Hello-fr");
    shell_hook_set_language(11);
    EXPECT_EQ(Lookup(LANG_SYSTEM, "TEXT_WELCOME"), "Hello-tw");
    shell_hook_set_language(12);
    EXPECT_EQ(Lookup(LANG_SYSTEM, "TEXT_WELCOME"), "Hello");
    shell_hook_set_language(-1);
    EXPECT_EQ(Lookup(LANG_SYSTEM, "TEXT_WELCOME"), "Hello");
    EXPECT_EQ(Log().find("not implemented"), std::string::npos);
}

TEST_F(TranslationTest, BrokenLanguageFilesFallBackToEnglish) {
    AllLanguages();
    // Four kinds of damage: no file, JSON that does not parse, valid JSON whose root is not an
    // object, and an object in which some values are not strings.
    ASSERT_EQ(remove(romfs.file("i18n/ko/lang.json").c_str()), 0);
    Lang("jp", "{\"TEXT_WELCOME\": \"Konnichiwa\"");  // cut short
    Lang("de", R"(["TEXT_WELCOME", "Hallo"])");
    Lang("fr", R"({"TEXT_WELCOME": 5, "TEXT_LOADING_GENERIC": "Chargement", "n": null, "o": {"TEXT_WELCOME": "x"}})");
    Start();

    // Missing or malformed: the table holds the English texts.
    for (int lang : {LANG_KO, LANG_JP}) {
        TranslationStrings table(lang);
        // The three keys of the English file; the table was filled from it as a whole.
        EXPECT_EQ(table.gui.size(), 3u);
        EXPECT_EQ(table.gui.at("TEXT_WELCOME").first, "Hello");
        EXPECT_EQ(Lookup(lang, "TEXT_WELCOME"), "Hello");
    }
    // An array: the table stays empty and lookups fall through to English.
    TranslationStrings de(LANG_DE);
    EXPECT_TRUE(de.gui.empty());
    // 2 reports a root that is not an object. English is not copied into the table in this case,
    // so the next lookup succeeds only because the lookup itself falls back.
    EXPECT_EQ(de.ParseJson(LANG_DE, "lang.json", de.gui), 2);
    EXPECT_EQ(Lookup(LANG_DE, "TEXT_WELCOME"), "Hello");
    // A number is no translation.
    EXPECT_EQ(Lookup(LANG_FR, "TEXT_WELCOME"), "Hello");
    EXPECT_EQ(Lookup(LANG_FR, "TEXT_LOADING_GENERIC"), "Chargement");
    // An object value is no text either, and the welcome text nested inside it was not picked up
    // above.
    EXPECT_EQ(Lookup(LANG_FR, "o"), "(none)");

    const std::string log = Log();
    for (const char* code : {"ko", "jp"})
        EXPECT_NE(log.find(std::string("Locale ") + code + " not implemented. Using en as fallback.\n"), std::string::npos)
            << code;
    // The array file did load as JSON, so it is not reported as a missing locale. The message
    // checked next belongs to the case where English cannot be loaded either.
    EXPECT_EQ(log.find("Locale de"), std::string::npos);
    EXPECT_EQ(log.find("Json string loading failed"), std::string::npos);
}

// A language with its own file still works without English. Korean has neither file, so ParseJson
// returns 1 and the log holds both the fallback message and the final failure.
TEST_F(TranslationTest, NoEnglishFileLeavesEveryTableEmpty) {
    Lang("fr", R"({"TEXT_WELCOME": "Bonjour"})");
    Start();
    EXPECT_EQ(Lookup(LANG_FR, "TEXT_WELCOME"), "Bonjour");
    EXPECT_EQ(Lookup(LANG_EN, "TEXT_WELCOME"), "(none)");
    EXPECT_EQ(Lookup(LANG_KO, "TEXT_WELCOME"), "(none)");
    TranslationStrings ko(LANG_KO);
    EXPECT_EQ(ko.ParseJson(LANG_KO, "lang.json", ko.gui), 1);
    EXPECT_TRUE(ko.gui.empty());
    const std::string log = Log();
    EXPECT_NE(log.find("Locale ko not implemented. Using en as fallback.\n"), std::string::npos);
    EXPECT_NE(log.find("Json string loading failed, please check that file exists and follows the json spec.\n"),
              std::string::npos);
}

// The shipped translations: every language has its own three texts, and all
// twelve together fit the static text buffer, so none is cut.
TEST_F(TranslationTest, ShippedTranslationsAreWholeInEveryLanguage) {
    for (int lang = 1; lang <= 12; ++lang) {
        const std::string file = std::string(ORVANTA_SOURCE_DIR "/romfs/i18n/") + kCodes[lang] + "/lang.json";
        json_t* root = json_load_file(file.c_str(), 0, nullptr);
        ASSERT_TRUE(json_is_object(root)) << file;
        const std::vector<uint8_t> bytes = fixtures::ReadFile(file);
        // Copies the raw bytes rather than the parsed tree, so the test loads exactly what is
        // shipped.
        Lang(kCodes[lang], std::string(bytes.begin(), bytes.end()));
        json_decref(root);
    }
    Start();
    std::vector<std::string> welcomes;
    for (int lang = 1; lang <= 12; ++lang) {
        SCOPED_TRACE(kCodes[lang]);
        const std::string file = std::string(ORVANTA_SOURCE_DIR "/romfs/i18n/") + kCodes[lang] + "/lang.json";
        json_t* root;
        {
            // Start marked this thread as a console thread, so the host scope is needed to open a
            // path in the source tree.
            LayerHostScope host;
            root = json_load_file(file.c_str(), 0, nullptr);
        }
        for (const char* key : kKeys) {
            // The string belongs to root, which is therefore released only after the comparisons.
            // A missing key or a value that is not a string gives null and fails the test.
            const char* want = json_string_value(json_object_get(root, key));
            ASSERT_NE(want, nullptr) << key;
            EXPECT_EQ(Lookup(lang, key), want) << key;
        }
        welcomes.push_back(Lookup(lang, "TEXT_WELCOME"));
        json_decref(root);
    }
    // Twelve different greetings: no language silently shows another's.
    std::sort(welcomes.begin(), welcomes.end());
    // std::unique drops only neighbouring duplicates, hence the sort; it returns the end exactly
    // when no two greetings are equal.
    EXPECT_EQ(std::unique(welcomes.begin(), welcomes.end()), welcomes.end());
    EXPECT_EQ(Log().find("not implemented"), std::string::npos);
}

}  // namespace

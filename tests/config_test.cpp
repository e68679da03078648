#include "config.hpp"

#include <3ds.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"

namespace {

// Copies the bytes one for one, with no newline or encoding conversion here, so a comparison with
// the result is a comparison of bytes.
std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> bytes = fixtures::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Takes the length from the string and not from a terminator, so text with invalid UTF-8 goes out
// whole.
bool WriteText(const std::string& path, const std::string& text) {
    return fixtures::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// GoogleTest builds a new fixture object for each test, so no test sees a file that another one
// left behind.
class ConfigTest : public ::testing::Test {
protected:
    // Parses `text` as a settings file into `settings`.
    int Parse(const std::string& text, settings_t& settings) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns int. A failed write is recorded and the parse still runs.
        EXPECT_TRUE(WriteText(path, text));
        return Cfg::ParseSettings(path, settings);
    }
    // Has to stay above `path`: members are initialised in the order of their declaration, and the
    // initialiser of `path` calls dir.file.
    fixtures::TempDir dir;
    const std::string path = dir.file("config.json");
};

// What a settings file has already put in place before the one under test.
settings_t Prefilled() {
    // Each value differs from the default in settings_t (theme 0, LANG_SYSTEM, no playlists), so a
    // check can tell a member left alone from one that was reset.
    settings_t s;
    s.wildMidiConfig = "sdmc:/old.cfg";
    s.theme = 9;
    s.language = LANG_FR;
    s.playlist.push_back({"kept", {"a.mp3"}});
    return s;
}

// In the rows, theme 9 and "sdmc:/old.cfg" mean that the member was left alone. The members differ
// when their key is absent: theme and path keep their old value, the language falls back to
// LANG_SYSTEM. A theme of the wrong type becomes 0, while a path of the wrong type is ignored.
// Language codes are case-sensitive, and an unknown one reads as English.
TEST_F(ConfigTest, SettingsMembersByTypeAndValue) {
    // Whole numbers are cut to their low 32 bits: 4294967297 is 2^32 + 1, so theme becomes 1, and
    // -1 becomes 4294967295. The language is signed, so -3 stays -3, and 99 is kept although no
    // Language value matches it.
    struct Case {
        const char* settings;  // the "settings" value
        uint32_t theme;
        const char* wildMidi;
        int language;
    };
    // Console language is English unless a test changes it, so "sy" reads as 2.
    const Case cases[] = {
        {R"({"theme": 7, "WildMidiCFG": "sdmc:/p.cfg", "language": "it"})", 7, "sdmc:/p.cfg", LANG_IT},
        {R"({})", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"language": "sy"})", 9, "sdmc:/old.cfg", LANG_EN},
        {R"({"language": "jp"})", 9, "sdmc:/old.cfg", LANG_JP},
        {R"({"language": "tw"})", 9, "sdmc:/old.cfg", LANG_TW},
        {R"({"language": "JP"})", 9, "sdmc:/old.cfg", LANG_EN},
        {R"({"language": ""})", 9, "sdmc:/old.cfg", LANG_EN},
        {R"({"language": "english"})", 9, "sdmc:/old.cfg", LANG_EN},
        {R"({"language": 5})", 9, "sdmc:/old.cfg", LANG_IT},
        {R"({"language": 99})", 9, "sdmc:/old.cfg", 99},
        {R"({"language": -3})", 9, "sdmc:/old.cfg", -3},
        {R"({"language": 4294967298})", 9, "sdmc:/old.cfg", 2},  // low 32 bits
        {R"({"language": true})", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"language": 2.5})", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"language": null})", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"theme": "dark"})", 0, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"theme": 1.5})", 0, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"theme": 4294967297})", 1, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"theme": -1})", 4294967295u, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"WildMidiCFG": 5})", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"({"WildMidiCFG": ""})", 9, "", LANG_SYSTEM},
        {R"({"WildMidiCFG": "caf\u00e9.cfg", "Unknown": 1})", 9, "caf\xc3\xa9.cfg", LANG_SYSTEM},
        // Not an object: only the language is reset.
        {R"([1, 2])", 9, "sdmc:/old.cfg", LANG_SYSTEM},
        {R"("theme")", 9, "sdmc:/old.cfg", LANG_SYSTEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        settings_t s = Prefilled();
        // A member of the wrong type is no error: the result is 0 for each row, even where
        // "settings" itself is an array or a string.
        ASSERT_EQ(Parse(std::string(R"({"settings": )") + c.settings + "}", s), 0);
        EXPECT_EQ(s.theme, c.theme);
        EXPECT_EQ(s.wildMidiConfig, c.wildMidi);
        EXPECT_EQ(s.language, c.language);
        // No row has a "playlists" key, so the one prefilled playlist must still be there.
        EXPECT_EQ(s.playlist.size(), 1u);
    }
}

// Only a top-level "settings" counts; the one nested in "other" is not looked for. Without it even
// the language stays LANG_FR, whereas an empty "settings" object resets it to LANG_SYSTEM.
TEST_F(ConfigTest, FileWithoutSettingsKeepsEverything) {
    settings_t s = Prefilled();
    ASSERT_EQ(Parse(R"({"Note": "x", "other": {"settings": 1}})", s), 0);
    EXPECT_EQ(s.language, LANG_FR);
    EXPECT_EQ(s.theme, 9u);
}

TEST_F(ConfigTest, UnreadableFilesLeaveSettingsUnchanged) {
    // About 200,000 bytes, well below the size limit of a megabyte, so it is the depth of the
    // nesting that gets this document refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Several of these hold a well-formed "settings" with theme 1 before or around the error.
    // Theme 9 afterwards shows that nothing is applied until the whole document has been accepted.
    // The NUL is spelled as a JSON escape, so it does not end the C string.
    const char* const bad[] = {
        "", "[]", "[{\"settings\": {\"theme\": 1}}]", "42", "\"text\"", "{\"settings\": {\"theme\": 1}",
        "{\"settings\": {\"theme\": 1}} trailing", "{'settings': {}}", "{\"settings\": {\"WildMidiCFG\": \"a\\u0000b\"}}",
        "{\"Note\": \"\xff\xfe\"}", "{\"playlists\": 123456789012345678901234567890}",
    };
    std::vector<std::string> docs(std::begin(bad), std::end(bad));
    docs.push_back("{\"playlists\": " + deep + "}");
    for (const std::string& doc : docs) {
        // Cut to 60 characters, since the nested document would flood the failure message.
        SCOPED_TRACE(doc.substr(0, 60));
        settings_t s = Prefilled();
        EXPECT_EQ(Parse(doc, s), 1);
        EXPECT_EQ(s.theme, 9u);
        EXPECT_EQ(s.wildMidiConfig, "sdmc:/old.cfg");
        EXPECT_EQ(s.language, LANG_FR);
        ASSERT_EQ(s.playlist.size(), 1u);
    }
    // One record serves both calls, so the last check covers the pair: neither the absent file nor
    // the folder may change it.
    settings_t s = Prefilled();
    EXPECT_EQ(Cfg::ParseSettings(dir.file("missing.json"), s), 1);
    EXPECT_EQ(Cfg::ParseSettings(dir.path(), s), 1);  // a folder
    EXPECT_EQ(s.language, LANG_FR);
}

// Settings and station files are refused as unreadable above a megabyte,
// far beyond any real one, before the parser can take memory for them.
TEST_F(ConfigTest, FilesAboveAMegabyteAreUnreadable) {
    // Pads a JSON object to an exact size by filling its last string with 'x'. The first head
    // below has 35 characters and the tail 2, so 1048576 bytes take 1048539 of them. `size` must
    // not be less than head and tail together, or the unsigned subtraction wraps.
    const auto sized = [](const std::string& head, size_t size) {
        const std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    const size_t limit = 1 << 20;
    // Both sides of the edge: 1048576 bytes are still read, 1048577 are refused. Since the two
    // documents differ by one padding character, only the size can explain the different result.
    for (size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        const int expected = size > limit ? 1 : 0;
        settings_t s = Prefilled();
        EXPECT_EQ(Parse(sized(R"({"settings": {"theme": 4}, "pad": ")", size), s), expected);
        EXPECT_EQ(s.theme, expected ? 9u : 4u);
        ASSERT_TRUE(WriteText(path, sized(R"({"station": {"url": "http://a/b"}, "pad": ")", size)));
        std::string url = "before";
        EXPECT_EQ(Cfg::ParseNC(path, url), expected);
        EXPECT_EQ(url, expected ? "before" : "http://a/b");
    }
}

TEST_F(ConfigTest, PlaylistsAreAppendedInOrder) {
    settings_t s = Prefilled();
    ASSERT_EQ(Parse(R"({"playlists": [
        {"name": "Morning", "file": "sdmc:/music/a.mp3"},
        5,
        {"file": ["x.flac", 7, "http://radio.example/stream", null]},
        "skip me",
        {"name": 3, "extra": true},
        {"name": "Odd", "file": {"path": "y.mp3"}}
    ]})", s), 0);
    // The prefilled playlist plus the four objects of the array. The elements 5 and "skip me" are
    // passed over, but an object without a usable name or file still makes an entry.
    ASSERT_EQ(s.playlist.size(), 5u);
    EXPECT_EQ(s.playlist[0].name, "kept");
    EXPECT_EQ(s.playlist[1].name, "Morning");
    EXPECT_EQ(s.playlist[1].filepath, std::vector<std::string>{"sdmc:/music/a.mp3"});
    EXPECT_EQ(s.playlist[2].name, "");
    // The 7 and the null are dropped one by one; the paths around them keep their order.
    EXPECT_EQ(s.playlist[2].filepath, (std::vector<std::string>{"x.flac", "http://radio.example/stream"}));
    EXPECT_EQ(s.playlist[3].name, "");
    EXPECT_TRUE(s.playlist[3].filepath.empty());
    EXPECT_EQ(s.playlist[4].name, "Odd");
    EXPECT_TRUE(s.playlist[4].filepath.empty());

    // Not an array: nothing is added.
    ASSERT_EQ(Parse(R"({"playlists": {"name": "x"}})", s), 0);
    // The record was not reset between the two parses, so 5 is the count from the first one.
    EXPECT_EQ(s.playlist.size(), 5u);
}

// The written layout, byte for byte: key order, eight-blank indent, "file"
// as a string for one path and an array for more, no "file" for none, UTF-8
// kept as it is, unknown keys gone, no newline after the closing brace.
TEST_F(ConfigTest, ReadThenWriteGivesTheDocumentedLayout) {
    // The keys come in another order than the written one, and é is an escape here, so the layout
    // below has to come from the writer and cannot be carried over from the input.
    ASSERT_TRUE(WriteText(path, R"({"playlists": [{"file": ["b.mp3", "c.ogg"], "name": "Two"},
        {"name": "None"}, {"name": "Caf\u00e9", "file": "one.flac"}],
        "Note": "old note", "extra": [1, 2],
        "settings": {"language": 99, "WildMidiCFG": "sdmc:/3ds/freepats.cfg", "theme": 7, "more": 1}})"));
    settings_t s;
    ASSERT_EQ(Cfg::ParseSettings(path, s), 0);
    ASSERT_EQ(Cfg::WriteJson(path, s), 0);
    const std::string expected =
        "{\n"
        "        \"Note\": \"Orvanta settings. Before editing, read \\\"The settings file\\\" in the README.\",\n"
        "        \"settings\": {\n"
        "                \"theme\": 7,\n"
        "                \"WildMidiCFG\": \"sdmc:/3ds/freepats.cfg\",\n"
        "                \"language\": \"en\"\n"
        "        },\n"
        "        \"playlists\": [\n"
        "                {\n"
        "                        \"name\": \"Two\",\n"
        "                        \"file\": [\n"
        "                                \"b.mp3\",\n"
        "                                \"c.ogg\"\n"
        "                        ]\n"
        "                },\n"
        "                {\n"
        "                        \"name\": \"None\"\n"
        "                },\n"
        "                {\n"
        "                        \"name\": \"Caf\xc3\xa9\",\n"
        "                        \"file\": \"one.flac\"\n"
        "                }\n"
        "        ]\n"
        "}";
    EXPECT_EQ(ReadText(path), expected);
    // A save goes through a neighbour file named ".new"; after a success it must be gone. access
    // answers 0 for a file that exists.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    // Reading the written file again gives the same settings (99 became "en").
    settings_t again;
    ASSERT_EQ(Cfg::ParseSettings(path, again), 0);
    EXPECT_EQ(again.theme, 7u);
    EXPECT_EQ(again.wildMidiConfig, s.wildMidiConfig);
    EXPECT_EQ(again.language, LANG_EN);
    // Fatal on purpose: the loop below indexes three entries and would run past the end of a
    // shorter list.
    ASSERT_EQ(again.playlist.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.playlist[i].name, s.playlist[i].name);
        EXPECT_EQ(again.playlist[i].filepath, s.playlist[i].filepath);
    }
}

TEST_F(ConfigTest, DefaultSettingsWriteTheShippedDefaultFile) {
    ASSERT_EQ(Cfg::WriteJson(path, settings_t()), 0);
    // Ties the default values and the layout to the shipped file: a change to either needs the
    // same change in that file.
    EXPECT_EQ(ReadText(path), ReadText(ORVANTA_SOURCE_DIR "/romfs/defaultcfg/config.json"));
    settings_t s;
    ASSERT_EQ(Cfg::ParseSettings(ORVANTA_SOURCE_DIR "/romfs/defaultcfg/config.json", s), 0);
    // LANG_SYSTEM does not survive a round trip: it is written as "sy", which is resolved to the
    // console's language on reading.
    EXPECT_EQ(s.language, LANG_EN);  // "sy" on an English console
    EXPECT_EQ(s.theme, 0u);
    EXPECT_EQ(s.wildMidiConfig, "");
    EXPECT_TRUE(s.playlist.empty());
}

TEST_F(ConfigTest, LanguageCodesWritten) {
    // 13 is one past LANG_TW, the highest value, and -1 is below the lowest; both are written as
    // English.
    const std::pair<int, const char*> cases[] = {
        {LANG_SYSTEM, "sy"}, {LANG_JP, "jp"}, {LANG_DE, "de"}, {LANG_TW, "tw"}, {13, "en"}, {-1, "en"}};
    for (const auto& c : cases) {
        settings_t s;
        s.language = c.first;
        ASSERT_EQ(Cfg::WriteJson(path, s), 0);
        EXPECT_NE(ReadText(path).find(std::string("\"language\": \"") + c.second + "\""), std::string::npos)
            << c.first;
    }
}

// Text that is not UTF-8 cannot be a JSON string: that member or element is
// left out, and the file stays readable.
TEST_F(ConfigTest, InvalidUtf8IsLeftOutOfTheWrittenFile) {
    // Different kinds of bad bytes: 0xFF and 0xFE occur nowhere in UTF-8, 0xC3 starts a two-byte
    // character whose second byte is absent, and 0xC0 0x80 is an overlong form.
    settings_t s;
    s.wildMidiConfig = "bad\xff.cfg";
    s.playlist.push_back({"ok\xc3", {"a.mp3", "b\xfe.mp3", "c.mp3"}});
    s.playlist.push_back({"solo", {"\xc0\x80"}});
    ASSERT_EQ(Cfg::WriteJson(path, s), 0);
    settings_t again;
    // Set before the parse to show that the key is absent from the file: a written member would
    // have replaced this text.
    again.wildMidiConfig = "untouched";
    ASSERT_EQ(Cfg::ParseSettings(path, again), 0);
    EXPECT_EQ(again.wildMidiConfig, "untouched");
    ASSERT_EQ(again.playlist.size(), 2u);
    EXPECT_EQ(again.playlist[0].name, "");
    EXPECT_EQ(again.playlist[0].filepath, (std::vector<std::string>{"a.mp3", "c.mp3"}));
    EXPECT_EQ(again.playlist[1].name, "solo");
    EXPECT_TRUE(again.playlist[1].filepath.empty());
}

// A save that cannot be completed reports failure and leaves the settings
// the user already had exactly as they were.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
    const std::string old = "{\"settings\": {\"theme\": 3}}";
    settings_t s;
    s.theme = 4;

    // The disk fills up while the new file is written: a file-size limit
    // here, past which writes fail with EFBIG.
    ASSERT_TRUE(WriteText(path, old));
    {
        rlimit was;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
        void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
        const rlimit full = {16, was.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        const int result = Cfg::WriteJson(path, s);
        setrlimit(RLIMIT_FSIZE, &was);
        signal(SIGXFSZ, handler);
        EXPECT_NE(result, 0);
    }
    EXPECT_EQ(ReadText(path), old);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    // The new file cannot be created at all.
    ASSERT_EQ(mkdir((path + ".new").c_str(), 0755), 0);
    EXPECT_NE(Cfg::WriteJson(path, s), 0);
    EXPECT_EQ(ReadText(path), old);
    rmdir((path + ".new").c_str());

    // The old name cannot be replaced; nothing is left behind.
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WriteText(folder + "/keep", "x"));
    EXPECT_NE(Cfg::WriteJson(folder, s), 0);
    EXPECT_EQ(ReadText(folder + "/keep"), "x");
    EXPECT_NE(access((folder + ".new").c_str(), F_OK), 0);

    EXPECT_NE(Cfg::WriteJson(dir.file("no/such/dir/config.json"), s), 0);
}

// A save after a failed read keeps the file it could not read, whole, under
// the kept name (over an older one); a file that was read, or none at all,
// is simply replaced and leaves nothing beside it.
TEST_F(ConfigTest, SaveKeepsAFileThatCouldNotBeRead) {
    const std::string kept = Cfg::KeptName(path);
    EXPECT_EQ(kept, path + ".bad");
    const std::string broken = "{\"playlists\": [{\"name\": \"Mine\"},]}";
    ASSERT_TRUE(WriteText(kept, "older"));
    settings_t s;
    ASSERT_EQ(Parse(broken, s), 1);
    ASSERT_EQ(Cfg::WriteJson(path, s), 0);
    EXPECT_EQ(ReadText(kept), broken);
    ASSERT_EQ(Cfg::ParseSettings(path, s), 0);
    EXPECT_EQ(s.language, LANG_EN);  // the defaults, on an English console

    // Kept once: the next save replaces the new file as usual.
    s.theme = 8;
    ASSERT_EQ(Cfg::WriteJson(path, s), 0);
    EXPECT_EQ(ReadText(kept), broken);
    EXPECT_NE(ReadText(path).find("\"theme\": 8"), std::string::npos);

    // A file that was read, saved twice; and a missing one, saved.
    ASSERT_EQ(unlink(kept.c_str()), 0);
    ASSERT_EQ(Parse("{\"settings\": {\"theme\": 2}}", s), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Cfg::WriteJson(path, s), 0);
    const std::string missing = dir.file("missing.json");
    EXPECT_EQ(Cfg::ParseSettings(missing, s), 1);
    ASSERT_EQ(Cfg::WriteJson(missing, s), 0);
    EXPECT_EQ(access(kept.c_str(), F_OK), -1);
    EXPECT_EQ(access(Cfg::KeptName(missing).c_str(), F_OK), -1);

    // When the file cannot be kept aside, the save fails and changes nothing.
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    ASSERT_TRUE(WriteText(kept + "/inside", "x"));
    ASSERT_EQ(Parse(broken, s), 1);
    EXPECT_NE(Cfg::WriteJson(path, s), 0);
    EXPECT_EQ(ReadText(path), broken);
    EXPECT_EQ(ReadText(kept + "/inside"), "x");
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
}

// Whatever a cut run or anyone else left at the temporary name is replaced
// by a file of the save's own: nothing is written into a file that has
// another name.
TEST_F(ConfigTest, SaveWritesANewTemporaryFileWhateverStandsThere) {
    fixtures::TempDir elsewhere;
    const std::string other = elsewhere.file("other");
    const std::string temp = path + ".new";
    const struct {
        const char* what;
        std::function<int()> make;
    } cases[] = {
        {"a hard link", [&] { return link(other.c_str(), temp.c_str()); }},
        {"a link", [&] { return symlink(other.c_str(), temp.c_str()); }},
        {"a cut run's file", [&] { return WriteText(temp, "{\"settings\": {\"th") ? 0 : -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteText(other, "someone else's"));
        ASSERT_TRUE(WriteText(path, "{}"));
        ASSERT_EQ(c.make(), 0);
        settings_t s;
        s.theme = 6;
        ASSERT_EQ(Cfg::WriteJson(path, s), 0);
        EXPECT_NE(ReadText(path).find("\"theme\": 6"), std::string::npos);
        EXPECT_EQ(ReadText(other), "someone else's");
        EXPECT_NE(access(temp.c_str(), F_OK), 0);
    }
}

TEST_F(ConfigTest, CleanSettingsKeepsThemeAndLanguage) {
    settings_t s = Prefilled();
    Cfg::CleanSettings(s);
    EXPECT_EQ(s.wildMidiConfig, "");
    EXPECT_TRUE(s.playlist.empty());
    EXPECT_EQ(s.theme, 9u);
    EXPECT_EQ(s.language, LANG_FR);
}

// Result 0 only says that the file was a readable JSON object, not that it held a station address.
// A caller has to look at `url`, which keeps its earlier value unless "station" is an object with
// a string "url".
TEST_F(ConfigTest, StationFiles) {
    struct Case {
        const char* text;
        int result;
        const char* url;
    };
    const Case cases[] = {
        {R"({"station": {"name": "Jazz", "url": "http://127.0.0.1:8000/jazz"}, "x": 1})", 0,
         "http://127.0.0.1:8000/jazz"},
        {R"({"station": {"url": 5}})", 0, "before"},
        {R"({"station": "http://a/b"})", 0, "before"},
        {R"({"station": ["http://a/b"]})", 0, "before"},
        {R"({"url": "http://a/b", "inner": {"station": {"url": "http://c"}}})", 0, "before"},
        {R"({})", 0, "before"},
        {R"([{"station": {"url": "http://a"}}])", 1, "before"},
        {R"({"station": {"url": "http://a"})", 1, "before"},
        {"not json at all", 1, "before"},
        {"", 1, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(WriteText(path, c.text));
        std::string url = "before";
        EXPECT_EQ(Cfg::ParseNC(path, url), c.result);
        EXPECT_EQ(url, c.url);
    }
    std::string url = "before";
    EXPECT_EQ(Cfg::ParseNC(dir.file("missing.json"), url), 1);
    EXPECT_EQ(url, "before");
}

// The program's own paths: the settings file on the SD card and the default
// copy in the read-only image.
TEST(ConfigDevices, SettingsFileOnTheCard) {
    console::Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/config.json"), R"({"settings": {"language": "de"}})"));
    ASSERT_TRUE(console::WriteText(box.romfs("defaultcfg/config.json"), R"({"settings": {"theme": 5}})"));
    console::ConsoleThread thread;
    // Paths that start with "romfs:" resolve only after this mount.
    ASSERT_EQ(romfsMountSelf("romfs"), 0);

    settings_t s;
    ASSERT_EQ(Cfg::ParseSettings("/3ds/orvanta/config.json", s), 0);
    EXPECT_EQ(s.language, LANG_DE);
    // Parses into the same record. This file names no language, so LANG_DE from the card is reset
    // to LANG_SYSTEM here, which is why the language is checked before this call.
    ASSERT_EQ(Cfg::ParseSettings("romfs:/defaultcfg/config.json", s), 0);
    EXPECT_EQ(s.theme, 5u);

    s.wildMidiConfig = "sdmc:/3ds/freepats.cfg";
    ASSERT_EQ(Cfg::WriteJson("/3ds/orvanta/config.json", s), 0);
    EXPECT_NE(console::ReadText(box.sd("3ds/orvanta/config.json")).find("\"WildMidiCFG\": \"sdmc:/3ds/freepats.cfg\""),
              std::string::npos);
    EXPECT_EQ(console::ReadText(box.sd("3ds/orvanta/config.json.new")), "");
    // The image is read-only: the save must report failure, and the default copy must keep its
    // bytes.
    EXPECT_NE(Cfg::WriteJson("romfs:/defaultcfg/config.json", s), 0);
    EXPECT_EQ(console::ReadText(box.romfs("defaultcfg/config.json")), R"({"settings": {"theme": 5}})");
    romfsUnmount("romfs");
}

// A settings file that is a link is read through, wherever it leads, and a
// save puts a file of its own on the card in the link's place: the file the
// link led to, off the card or on it, stays as it was.
TEST(ConfigDevices, SaveReplacesALinkAtTheSettingsName) {
    console::Sandbox box;
    fixtures::TempDir outside;
    const std::string text = R"({"settings": {"theme": 5}})";
    ASSERT_TRUE(console::WriteText(outside.file("mine.json"), text));
    ASSERT_TRUE(console::WriteText(box.sd("mine.json"), text));
    ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/.keep"), ""));
    for (const std::string& target : {outside.file("mine.json"), std::string("../../mine.json")}) {
        SCOPED_TRACE(target);
        const std::string at = box.sd("3ds/orvanta/config.json");
        unlink(at.c_str());
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        console::ConsoleThread thread;
        settings_t s;
        ASSERT_EQ(Cfg::ParseSettings("/3ds/orvanta/config.json", s), 0);
        EXPECT_EQ(s.theme, 5u);
        s.theme = 6;
        ASSERT_EQ(Cfg::WriteJson("/3ds/orvanta/config.json", s), 0);
        struct stat st;
        ASSERT_EQ(lstat("/3ds/orvanta/config.json", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(console::ReadText(at).find("\"theme\": 6"), std::string::npos);
    }
    EXPECT_EQ(console::ReadText(outside.file("mine.json")), text);
    EXPECT_EQ(console::ReadText(box.sd("mine.json")), text);
}

}  // namespace

/*
 * Feeds hand-made playlist texts to the M3U and PLS readers and checks the return code, the
 * entries in order and the untouched playlist name. Most tests go through one fixture: a text is
 * written to a single file in a temporary folder, then parsed into a playlist that already holds a
 * stale entry, so a reader that appends or forgets to clear is caught. Table-driven cases cover
 * syntax, while separate tests cover size limits, peak memory, missing files, repeated reads and
 * device paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"
#include "in_child.hpp"
#include "parsecfg/m3uparse.hpp"
#include "parsecfg/plsparse.hpp"

namespace {

typedef std::vector<std::string> Entries;

class PlaylistTest : public ::testing::Test {
protected:
    // Writes `text` (which may hold NUL bytes) as the playlist file.
    const std::string& Write(const std::string& text) {
        // Building the vector from the iterator pair keeps embedded NUL bytes. The check is EXPECT
        // because gtest's ASSERT macros need a function returning void. Each call replaces the
        // same file, so only the latest text can be parsed.
        EXPECT_TRUE(fixtures::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end())));
        return path;
    }
    // A playlist that already holds entries and a name, as the shared record does.
    static playlist_t Used() { return playlist_t{"name", {"stale.mp3"}}; }

    // Must stay declared before `path`, whose initializer calls dir.file(); members are
    // initialized in declaration order.
    fixtures::TempDir dir;
    const std::string path = dir.file("list");
};

TEST_F(PlaylistTest, M3uLines) {
    struct Case {
        const char* what;
        std::string text;
        Entries entries;
    };
    // Long lines are expected back in pieces of at most 999 bytes. With 998 letters plus a CR, the
    // CR is the last byte of the first piece, so the 600 letters after it start a new piece and
    // survive as an entry; the final "z" follows a CR inside that second piece and is dropped.
    const std::string a999(999, 'a');
    const std::string x998(998, 'x');
    // A line ends at its first CR or NUL, and what remains empty is skipped: "\rb" yields nothing.
    // Texts with a NUL pass an explicit length, since a plain literal would stop there. The
    // literal before "a.mp3" is split because the hex escape would otherwise take the "a" as
    // another digit.
    const Case cases[] = {
        {"empty file", "", {}},
        {"CRLF ends", "a.mp3\r\nsub/b.flac\r\n", {"a.mp3", "sub/b.flac"}},
        {"extended", "#EXTM3U\n#EXTINF:123,Artist - Title\nsong.mp3\n\n\n#EXTINF:-1,Radio\nhttp://127.0.0.1/s\n",
         {"song.mp3", "http://127.0.0.1/s"}},
        {"blanks kept", " song.mp3\n  #not a comment\ntail.mp3  \n", {" song.mp3", "  #not a comment", "tail.mp3  "}},
        {"byte-order mark, header", "\xEF\xBB\xBF#EXTM3U\na.mp3", {"a.mp3"}},
        {"byte-order mark, CRLF", "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:1,A\r\na.mp3\r\n", {"a.mp3"}},
        {"byte-order mark, path", "\xEF\xBB\xBF" "a.mp3\nb.mp3\n", {"a.mp3", "b.mp3"}},
        {"byte-order mark alone", "\xEF\xBB\xBF", {}},
        {"mark bytes later on", "a.mp3\n\xEF\xBB\xBF#b.mp3\nc\xEF\xBB\xBF.mp3\n",
         {"a.mp3", "\xEF\xBB\xBF#b.mp3", "c\xEF\xBB\xBF.mp3"}},
        {"part of a mark", "\xEF\xBB#x\n", {"\xEF\xBB#x"}},
        {"mark, then a 999-byte line", "\xEF\xBB\xBF" + a999 + "b\n", {a999, "b"}},
        {"1500-byte line", a999 + std::string(501, 'b') + "\nc\n", {a999, std::string(501, 'b'), "c"}},
        {"999 bytes then LF", a999 + "\nc", {a999, "c"}},
        {"CR-only ends", "a\rb\rc\r", {"a"}},
        {"CR-only, long", x998 + "\r" + std::string(600, 'y') + "\rz", {x998, std::string(600, 'y')}},
        {"NUL in a line", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
        {"NUL first", std::string("\0x\ny\n", 5), {"y"}},
        {"LF CR", "a\n\rb\n", {"a"}},
        {"UTF-8 names", "m\xc3\xbasica/\xe6\x97\xa5.ogg\n", {"m\xc3\xbasica/\xe6\x97\xa5.ogg"}},
    };
    // The EXPECT checks let later rows run after a failure, and the trace names the row that
    // failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        playlist_t list = Used();
        EXPECT_EQ(M3u::Parse(Write(c.text), list), 0);
        EXPECT_EQ(list.filepath, c.entries);
        EXPECT_EQ(list.name, "name");
    }
}

TEST_F(PlaylistTest, M3uMissingFileEmptiesThePlaylist) {
    playlist_t list = Used();
    // A failed open must still drop the stale entry, so callers don't go on with the previous
    // list.
    EXPECT_EQ(M3u::Parse(dir.file("missing.m3u"), list), 1);
    EXPECT_TRUE(list.filepath.empty());
    EXPECT_EQ(list.name, "name");
}

TEST_F(PlaylistTest, PlsEntries) {
    struct Case {
        const char* what;
        std::string text;
        int result;
        Entries entries;
    };
    // The count is an upper bound on key numbers, not a number of entries to find: with 3, File1
    // and File3 are taken, the gap is passed over and File4 is ignored. Octal 010 means 8, so
    // File8 counts and File9 does not. Entries come out in numeric order, 7 before 30, and
    // File4294967297 must not wrap round to 1.
    const Case cases[] = {
        {"plain", "[playlist]\nNumberOfEntries=2\nFile1=a.mp3\nTitle1=A\nLength1=-1\nFile2=http://127.0.0.1/s\nVersion=2\n",
         0, {"a.mp3", "http://127.0.0.1/s"}},
        {"names in any case", "[Playlist]\nnumberofentries=2\nfile1=a\nFILE2=b\n", 0, {"a", "b"}},
        {"entries in any order", "[playlist]\nFile2=b\nFile1=a\nNumberOfEntries=2\n", 0, {"a", "b"}},
        {"hex count", "[playlist]\nNumberOfEntries=0x2\nFile1=a\nFile2=b\nFile3=c\n", 0, {"a", "b"}},
        {"octal count", "[playlist]\nNumberOfEntries=010\nFile1=a\nFile8=h\nFile9=i\n", 0, {"a", "h"}},
        {"count with words", "[playlist]\nNumberOfEntries=2 entries\nFile1=a\nFile2=b\nFile3=c\n", 0, {"a", "b"}},
        {"negative count", "[playlist]\nNumberOfEntries=-1\nFile1=a\n", 0, {}},
        {"gaps", "[playlist]\nNumberOfEntries=3\nFile1=a\nFile3=c\nFile4=d\n", 0, {"a", "c"}},
        {"empty and padded", "[playlist]\nNumberOfEntries=3\nFile1=\nFile2 =  b.mp3  \nFile3=c\n", 0, {"b.mp3", "c"}},
        {"leading zeros are other keys", "[playlist]\nNumberOfEntries=2\nFile01=a\nFile2=b\n", 0, {"b"}},
        {"key given twice", "[playlist]\nNumberOfEntries=1\nFile1=a\nFile1=b\n", 0, {"a\nb"}},
        {"other sections", "[other]\nFile1=x\n[playlist]\nNumberOfEntries=1\nFile1=a\n", 0, {"a"}},
        {"huge count", "[playlist]\nNumberOfEntries=2147483647\nFile1=a\nFile2=b\n", 0, {"a", "b"}},
        {"count beyond 32 bits", "[playlist]\nNumberOfEntries=99999999999999999999\nFile1=a\nFile5=e\n", 0, {"a", "e"}},
        {"huge key number", "[playlist]\nNumberOfEntries=2147483647\nFile1=a\nFile2147483648=z\n", 0, {"a"}},
        {"key number beyond 32 bits", "[playlist]\nNumberOfEntries=2\nFile4294967297=z\nFile2=b\n", 0, {"b"}},
        {"highest key number", "[playlist]\nNumberOfEntries=2147483647\nFile1=a\nFile2147483647=z\n", 0, {"a", "z"}},
        {"key numbers out of order",
         "[playlist]\nNumberOfEntries=1000000000\nFile999999999=z\nfile7=g\nFILE7=h\nFile30=x\n", 0, {"g\nh", "x", "z"}},
        {"keys above the count", "[playlist]\nNumberOfEntries=40\nFile2000000000=z\nFile40=x\nFile41=y\n", 0, {"x"}},
        {"no count", "[playlist]\nFile1=a\n", 3, {}},
        {"zero count", "[playlist]\nNumberOfEntries=0\nFile1=a\n", 3, {}},
        {"count in words", "[playlist]\nNumberOfEntries=two\nFile1=a\n", 3, {}},
        {"section without keys", "[playlist]\n", 2, {}},
        {"no section", "NumberOfEntries=1\nFile1=a\n", 2, {}},
        {"other section only", "[list]\nNumberOfEntries=1\nFile1=a\n", 2, {}},
        {"empty file", "", 2, {}},
        {"malformed line", "[playlist]\nNumberOfEntries=1\nFile1=a\nthis is no key\n", 1, {}},
        {"unclosed section", "[playlist\nNumberOfEntries=1\nFile1=a\n", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        playlist_t list = Used();
        // Expected codes: 0 for a read list, even an empty one from a count of -1; 1 for a
        // malformed file; 2 when there is no [playlist] section with keys; 3 when the count is
        // absent, zero or not a number.
        EXPECT_EQ(Pls::Parse(Write(c.text), list), c.result);
        EXPECT_EQ(list.filepath, c.entries);
        EXPECT_EQ(list.name, "name");
    }
}

// The ini library reads lines into a 200-byte buffer: an entry line longer
// than 199 bytes keeps its first 199 bytes, and the rest is read as a line
// of its own, which breaks the file unless it happens to be a key line.
TEST_F(PlaylistTest, PlsLongLinesAreSplit) {
    const std::string head = "File1=";
    // "File1=" takes 6 bytes, leaving 193 for the value, so the first 199 bytes end exactly with
    // it and the following text starts the next line.
    const std::string value(199 - head.size(), 'v');
    playlist_t list = Used();
    EXPECT_EQ(Pls::Parse(Write("[playlist]\nNumberOfEntries=1\n" + head + value + "rest=of the line\n"), list), 0);
    EXPECT_EQ(list.filepath, Entries{value});

    // "tail" has no equals sign, so the split-off remainder is malformed. The list still holds the
    // entry from the first read, which shows that failure clears it.
    EXPECT_EQ(Pls::Parse(Write("[playlist]\nNumberOfEntries=1\n" + head + value + "tail\n"), list), 1);
    EXPECT_TRUE(list.filepath.empty());
}

// A file larger than any real playlist is refused as unreadable before the
// ini library holds all of it; one of exactly the largest size is read.
TEST_F(PlaylistTest, PlsLargerThanTheLimitIsRefused) {
    const std::string head = "[playlist]\nNumberOfEntries=1\nFile1=a.mp3\n";
    std::string text = head;
    while (text.size() < (size_t)PLS_MAX_FILE_BYTES) {
        // Padding goes in as 100-byte comment lines, short enough not to be split, then as bare
        // newlines for a remainder under 100. With 159 bytes left, one comment and 59 newlines
        // land exactly on the limit.
        const size_t room = PLS_MAX_FILE_BYTES - text.size();
        text += room >= 100 ? ";" + std::string(98, 'c') + "\n" : std::string(room, '\n');
    }
    ASSERT_EQ(text.size(), (size_t)PLS_MAX_FILE_BYTES);
    playlist_t list = Used();
    EXPECT_EQ(Pls::Parse(Write(text), list), 0);
    EXPECT_EQ(list.filepath, Entries{"a.mp3"});

    // The extra newline changes nothing but the size, so the refusal can only come from the limit.
    EXPECT_EQ(Pls::Parse(Write(text + "\n"), list), 1);
    EXPECT_TRUE(list.filepath.empty());
    EXPECT_EQ(list.name, "name");
}

// An M3U file of exactly the largest size is read; a larger one is refused
// before any of it is held, however many entries it has: forty million
// bytes of one-letter lines take no memory beyond the reader's own.
TEST_F(PlaylistTest, M3uLargerThanTheLimitIsRefused) {
    std::string text = "a.mp3\n";
    // Each comment line fills 100 bytes or exactly what is left: with 40 left, "#", 38 letters and
    // a newline. The assertion below confirms the exact fit.
    while (text.size() < (size_t)M3U_MAX_FILE_BYTES)
        text += "#" + std::string(std::min<size_t>(98, M3U_MAX_FILE_BYTES - text.size() - 2), 'c') + "\n";
    ASSERT_EQ(text.size(), (size_t)M3U_MAX_FILE_BYTES);
    playlist_t list = Used();
    EXPECT_EQ(M3u::Parse(Write(text), list), 0);
    EXPECT_EQ(list.filepath, Entries{"a.mp3"});
    EXPECT_EQ(M3u::Parse(Write(text + "b\n"), list), 1);
    EXPECT_TRUE(list.filepath.empty());
    EXPECT_EQ(list.name, "name");

    {
        // The inner scope frees this large string before any memory is measured.
        std::string lines;
        for (int i = 0; i < 20000000; ++i) lines += "x\n";
        Write(lines);
    }
    struct Read {
        int result = -1;
        size_t entries = 0;
    };
    // Both measurements run the same code in a child of their own, so their peaks differ only by
    // the file read. Just the code and the entry count come back.
    const auto read = [&](const std::string& file) {
        return fixtures::InChild<Read>([&] {
            playlist_t l;
            Read r;
            r.result = M3u::Parse(file, l);
            r.entries = l.filepath.size();
            return r;
        });
    };
    // The one-entry file gives the baseline peak; the huge file may exceed it by less than 16.
    const std::string small = dir.file("small.m3u");
    ASSERT_TRUE(fixtures::WriteFile(small, {'x', '\n'}));
    const auto huge = read(path), base = read(small);
    // Without two completed children the values and peaks below would mean nothing.
    ASSERT_TRUE(huge.ok && base.ok);
    EXPECT_EQ(huge.value.result, 1);
    EXPECT_EQ(huge.value.entries, 0u);
    EXPECT_EQ(base.value.entries, 1u);
    // Before the limit the entries of this file took over a gigabyte.
    EXPECT_LT(huge.peakMb, base.peakMb + 16);
}

TEST_F(PlaylistTest, PlsMissingFileEmptiesThePlaylist) {
    playlist_t list = Used();
    EXPECT_EQ(Pls::Parse(dir.file("missing.pls"), list), 1);
    EXPECT_TRUE(list.filepath.empty());
}

TEST_F(PlaylistTest, EachReadReplacesTheEntries) {
    // One list passes through all three reads, so leftovers would show within a format and across
    // the two.
    playlist_t list = Used();
    ASSERT_EQ(M3u::Parse(Write("one\ntwo\n"), list), 0);
    ASSERT_EQ(M3u::Parse(Write("three\n"), list), 0);
    EXPECT_EQ(list.filepath, Entries{"three"});
    ASSERT_EQ(Pls::Parse(Write("[playlist]\nNumberOfEntries=1\nFile1=four\n"), list), 0);
    EXPECT_EQ(list.filepath, Entries{"four"});
}

// The ini library opens the file itself; device paths reach it too.
TEST(PlaylistDevices, ReadersOnTheCard) {
    console::Sandbox box;
    // Files are written by host path but parsed by device path: music/list.m3u below the sandbox
    // card is sdmc:/music/list.m3u to the readers.
    ASSERT_TRUE(console::WriteText(box.sd("music/list.m3u"), "#EXTM3U\r\nsdmc:/music/a.mp3\r\n"));
    ASSERT_TRUE(console::WriteText(box.sd("music/list.pls"), "[playlist]\nNumberOfEntries=1\nFile1=b.mp3\n"));
    // Declared after the sandbox, so the thread marking ends before the sandbox is torn down.
    console::ConsoleThread thread;
    playlist_t list;
    EXPECT_EQ(M3u::Parse("sdmc:/music/list.m3u", list), 0);
    EXPECT_EQ(list.filepath, Entries{"sdmc:/music/a.mp3"});
    EXPECT_EQ(Pls::Parse("sdmc:/music/list.pls", list), 0);
    EXPECT_EQ(list.filepath, Entries{"b.mp3"});
    // Nothing was put into the fresh romfs folder, so this is the missing-file result through a
    // device path.
    EXPECT_EQ(Pls::Parse("romfs:/list.pls", list), 1);
}

}  // namespace

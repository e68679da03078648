#include "explorer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"

namespace {

std::vector<std::string> Names(Explorer& ex) {
    std::vector<std::string> names;
    for (int i = 0; i < ex.Size(); ++i) names.push_back(ex.GetEntry(i).filename);
    return names;
}

class ExplorerTest : public ::testing::Test {
protected:
    void Folder(const std::string& rel) { ASSERT_EQ(mkdir(dir.file(rel).c_str(), 0755), 0) << rel; }
    void File(const std::string& rel) { ASSERT_TRUE(fixtures::WriteFile(dir.file(rel), {'x'})) << rel; }
    fixtures::TempDir dir;
    // The temporary folder as a root, ending in "/" like "sdmc:/".
    const std::string root = dir.path() + "/";
};

TEST_F(ExplorerTest, ListingSortsFoldersFirstInByteOrder) {
    for (const char* f : {"Zeta", "alpha", "-old"}) Folder(f);
    for (const char* f : {"b.mp3", "A.mp3", "\xc3\xa9t\xc3\xa9.mp3", "_x.ogg"}) File(f);
    Explorer ex(root);
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"-old/", "..", "Zeta/", "alpha/", "A.mp3", "_x.ogg", "b.mp3",
                                                   "\xc3\xa9t\xc3\xa9.mp3"}));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ex.IsDir(i)) << i;
    for (int i = 4; i < ex.Size(); ++i) EXPECT_FALSE(ex.IsDir(i)) << i;
    EXPECT_FALSE(ex.IsDir(ex.Size()));
    EXPECT_EQ(ex.GetAbsolutePath(ex.Size()), "");
    EXPECT_EQ(ex.GetAbsolutePath(4), root + "A.mp3");
    EXPECT_EQ(ex.GetAbsolutePath(0), root + "-old/");
    EXPECT_EQ(ex.GetCurrentDir(), root);

    // A root without a trailing "/" still gives whole paths.
    Explorer bare(dir.path());
    EXPECT_EQ(bare.GetAbsolutePath(4), root + "A.mp3");
}

TEST_F(ExplorerTest, EmptyAndMissingFolders) {
    Folder("empty");
    Explorer ex(dir.file("empty"));
    EXPECT_EQ(Names(ex), std::vector<std::string>{".."});
    EXPECT_TRUE(ex.IsDir(0));

    Explorer none(dir.file("missing"));
    EXPECT_EQ(none.Size(), 0);
    EXPECT_EQ(none.GetAbsolutePath(0), "");
    EXPECT_EQ(none.BackDir(), EXPATH_NOEXIST);
}

TEST_F(ExplorerTest, ExtensionFilter) {
    Folder("sub.txt");
    Folder("plain");
    for (const char* f : {"patches.cfg", ".cfg", "cfg", "patches.CFG", "a.cfg.bak", "b.txt", "c.xcfg"}) File(f);
    Explorer ex(root);
    ASSERT_EQ(ex.Size(), 10);

    ex.SetExtFilter("cfg");
    EXPECT_EQ(ex.Size(), 10) << "the filter waits for the next read";
    ex.GotoRoot();
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "plain/", "sub.txt/", ".cfg", "cfg", "patches.cfg"}));

    ex.SetExtFilter("");
    ex.GotoRoot();
    EXPECT_EQ(ex.Size(), 10);
}

TEST_F(ExplorerTest, ChangeDirResults) {
    Folder("music");
    Folder("music/sub");
    File("music/a.mp3");
    File("music/sub/b.mp3");
    Explorer ex(root);

    EXPECT_EQ(ex.ChangeDir(""), EXPATH_EMPTY);
    EXPECT_EQ(ex.GetCurrentDir(), root);
    EXPECT_EQ(ex.ChangeDir("nothing"), EXPATH_NOEXIST);
    EXPECT_EQ(ex.ChangeDir("music/a.mp3"), EXPATH_NOEXIST);
    EXPECT_EQ(ex.GetCurrentDir(), root);
    EXPECT_EQ(ex.Size(), 2);

    EXPECT_EQ(ex.ChangeDir("music"), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "sub/", "a.mp3"}));
    EXPECT_EQ(ex.GetAbsolutePath(2), root + "music/a.mp3");

    EXPECT_EQ(ex.ChangeDir("sub/"), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/sub/");
    EXPECT_EQ(ex.BackDir(), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/");
    EXPECT_EQ(ex.BackDir(), EXPATH_EXIT);
    EXPECT_EQ(ex.GetCurrentDir(), root);
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "music/"}));
    // ".." never climbs above the root's listing.
    EXPECT_EQ(ex.BackDir(), EXPATH_EXIT);
    EXPECT_EQ(ex.GetCurrentDir(), root);

    // A folder that vanished after it was listed: nothing changes.
    ASSERT_EQ(ex.ChangeDir("music/sub"), 0);
    ASSERT_EQ(unlink(dir.file("music/sub/b.mp3").c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("music/sub").c_str()), 0);
    EXPECT_EQ(ex.ChangeDir("."), EXPATH_NOEXIST);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/sub/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "b.mp3"}));
    ex.GotoRoot();
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "music/"}));
}

TEST_F(ExplorerTest, ChangeToEntries) {
    Folder("music");
    File("music/a.mp3");
    File("top.mp3");
    Explorer ex(root);
    ASSERT_EQ(Names(ex), (std::vector<std::string>{"..", "music/", "top.mp3"}));

    EXPECT_EQ(ex.ChangeTo(1), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/");
    // A file cannot be entered: the folder is read again and nothing moves.
    EXPECT_EQ(ex.ChangeTo(1), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root + "music/");
    // The parent entry up to the root answers 0, not EXPATH_EXIT.
    EXPECT_EQ(ex.ChangeTo(0), 0);
    EXPECT_EQ(ex.GetCurrentDir(), root);
    EXPECT_EQ(ex.Size(), 3);
    EXPECT_EQ(ex.ChangeTo(ex.Size()), EXPATH_NOEXIST);
    EXPECT_EQ(ex.GetEntry(ex.Size()).filename, "");
}

// Relative paths fold "." and ".." lexically, seen through the folder the
// model moves to. On the empty root the relative path is the whole folder.
TEST_F(ExplorerTest, NormalisedPaths) {
    Folder("music");
    Folder("music/sub");
    Folder("a");
    Folder("a/b");
    const std::string t = dir.path();
    struct Case {
        std::string dir;
        int result;
        std::string current;
    };
    const Case onRoot[] = {
        {"music", 0, root + "music/"},
        {"music/sub/", 0, root + "music/sub/"},
        {"music/sub/..", 0, root + "music/"},
        {"music//sub/.", 0, root + "music/sub/"},
        {"a/./b", 0, root + "a/b/"},
        {"music/..", EXPATH_EXIT, root},
        {"..", EXPATH_EXIT, root},
        {"./", EXPATH_EXIT, root},
    };
    for (const Case& c : onRoot) {
        SCOPED_TRACE(c.dir);
        Explorer ex(root);
        EXPECT_EQ(ex.ChangeDir(c.dir), c.result);
        EXPECT_EQ(ex.GetCurrentDir(), c.current);
    }
    const Case onEmptyRoot[] = {
        {t + "/music", 0, t + "/music/"},
        {t + "/music/sub/..", 0, t + "/music/"},
        {t + "/", 0, t + "/"},
        {"/", 0, "/"},
        {t + "/..", 0, t.substr(0, t.rfind('/') + 1)},
    };
    for (const Case& c : onEmptyRoot) {
        SCOPED_TRACE(c.dir);
        Explorer ex("");
        EXPECT_EQ(ex.ChangeDir(c.dir), c.result);
        EXPECT_EQ(ex.GetCurrentDir(), c.current);
    }
}

// "/.." folds to the empty path. The host cannot open the folder with the
// empty name, so the path moves while the old listing stays, and entry paths
// are the bare names.
TEST_F(ExplorerTest, FailedReadAfterAChangeKeepsTheListing) {
    File("x.cfg");
    Explorer ex("");
    ASSERT_EQ(ex.ChangeDir(dir.path()), 0);
    ASSERT_EQ(Names(ex), (std::vector<std::string>{"..", "x.cfg"}));
    EXPECT_EQ(ex.ChangeDir("/.."), EXPATH_NOEXIST);
    EXPECT_EQ(ex.GetCurrentDir(), "");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "x.cfg"}));
    EXPECT_EQ(ex.GetAbsolutePath(1), "x.cfg");
    ex.GotoRoot();
    EXPECT_EQ(ex.Size(), 2);
}

// The two roots the screens use, through the console's device file system:
// the player's browser on "sdmc:/" and the patch-set chooser on "".
TEST(ExplorerDevices, SdCardRoot) {
    console::Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("music/a.mp3"), "x"));
    ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/config.json"), "{}"));
    console::ConsoleThread thread;

    Explorer ex("sdmc:/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "3ds/", "music/"}));
    EXPECT_EQ(ex.ChangeDir("music"), 0);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/music/");
    EXPECT_EQ(ex.GetAbsolutePath(1), "sdmc:/music/a.mp3");
    EXPECT_EQ(ex.BackDir(), EXPATH_EXIT);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "3ds/", "music/"}));

    ASSERT_EQ(ex.ChangeDir("music"), 0);
    EXPECT_EQ(ex.ChangeTo(0), 0);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/");
    EXPECT_EQ(ex.Size(), 3);
    // "sdmc:/.." opens as the card's top folder.
    EXPECT_EQ(ex.BackDir(), EXPATH_EXIT);
    EXPECT_EQ(ex.ChangeDir("romfs:/"), EXPATH_NOEXIST);
    EXPECT_EQ(ex.ChangeDir("nodevice:/"), EXPATH_NOEXIST);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/");
}

TEST(ExplorerDevices, EmptyRootHoldsTheWholeFolder) {
    console::Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("3ds/freepats.cfg"), "x"));
    ASSERT_TRUE(console::WriteText(box.sd("3ds/notes.txt"), "x"));
    console::ConsoleThread thread;

    Explorer ex("");
    EXPECT_EQ(ex.Size(), 0);  // the folder with the empty name does not open
    ex.SetExtFilter("cfg");
    EXPECT_EQ(ex.ChangeDir("sdmc:/3ds/"), 0);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/3ds/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "freepats.cfg"}));
    EXPECT_EQ(ex.GetAbsolutePath(1), "sdmc:/3ds/freepats.cfg");
    EXPECT_EQ(ex.ChangeDir("/"), 0);
    EXPECT_EQ(ex.GetCurrentDir(), "/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "3ds/"}));

    // A folder text without a leading "/" is taken below the current one.
    EXPECT_EQ(ex.ChangeDir("sdmc:/"), EXPATH_NOEXIST);
    ex.GotoRoot();
    ASSERT_EQ(ex.ChangeDir("sdmc:/"), 0);
    EXPECT_EQ(ex.BackDir(), EXPATH_NOEXIST);  // moved to "", which cannot be read
    EXPECT_EQ(ex.GetCurrentDir(), "");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "3ds/"}));
    ex.GotoRoot();
    EXPECT_EQ(ex.GetCurrentDir(), "");
}

// Links on a card read as what they point to: a linked folder (a music
// folder or a patch set linked onto the card) is a folder that opens, a
// dangling link a file.
TEST(ExplorerDevices, LinkedFoldersOpenAndDanglingLinksAreFiles) {
    console::Sandbox box;
    fixtures::TempDir outside;
    ASSERT_TRUE(console::WriteText(outside.file("albums/song.mp3"), "x"));
    ASSERT_TRUE(console::WriteText(box.sd("music/a.mp3"), "x"));
    ASSERT_EQ(symlink(outside.file("albums").c_str(), box.sd("music/linked").c_str()), 0);
    ASSERT_EQ(symlink("a.mp3", box.sd("music/relative").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("gone").c_str(), box.sd("music/dangling").c_str()), 0);
    console::ConsoleThread thread;

    Explorer ex("sdmc:/");
    ASSERT_EQ(ex.ChangeDir("music"), 0);
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "linked/", "a.mp3", "dangling", "relative"}));
    EXPECT_TRUE(ex.IsDir(1));
    EXPECT_FALSE(ex.IsDir(3));
    EXPECT_EQ(ex.ChangeTo(1), 0);
    EXPECT_EQ(ex.GetCurrentDir(), "sdmc:/music/linked/");
    EXPECT_EQ(Names(ex), (std::vector<std::string>{"..", "song.mp3"}));
}

}  // namespace

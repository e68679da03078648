// The device file system: console paths reach the SD card and the read-only
// image through the standard file functions and through libraries that open
// files by path, on console threads only.
#include "3ds.h"
#include "console_support.hpp"
#include "fixtures.hpp"
#include "layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <limits.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using console::ConsoleThread;
using console::Sandbox;

namespace {

// Reads a folder into a sorted set, so comparisons don't depend on the order readdir gives. Names
// starting with a dot are left out, which drops "." and ".." and also ".keep" files. A folder that
// cannot be opened gives the same empty set as an empty one. The path is read as the calling
// thread sees it: a device path on a console thread, a host path elsewhere or inside a
// LayerHostScope.
std::set<std::string> list(const char* dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir);
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

// 0 when an open succeeded (its handle is closed again), else -1.
int opened(FILE* f) {
    // After a failed open nothing else is called here, so the errno it set is still there when the
    // caller checks it.
    if (f) fclose(f);
    return f ? 0 : -1;
}
// The same convention for descriptors. 0 is a valid descriptor, hence the test for >= 0, and a
// success comes back as 0 whatever the descriptor's number was.
int fd(int d) {
    if (d >= 0) close(d);
    return d >= 0 ? 0 : -1;
}

// Takes a host path even on a console thread, since the scope lasts until the return. stat follows
// links, so a dangling link counts as missing.
bool exists_on_host(const std::string& path) {
    struct stat st;
    LayerHostScope host;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(PlatformFs, MapsDevicePathsInsideTheirRoots) {
    // Calls the mapping directly, without a ConsoleThread. The test creates none of the files
    // named below, so the results concern the path text, the mount and the write flag, not what is
    // on disk.
    Sandbox box;
    ASSERT_EQ(romfsMountSelf("romfs"), 0);
    struct Case {
        const char* path;
        bool write;
        const char* host;  // below the sd ("s") or romfs ("r") root; nullptr: fails
        int err;
    } cases[] = {
        {"sdmc:/a/b.txt", false, "s/a/b.txt", 0},
        {"/a/b.txt", false, "s/a/b.txt", 0},
        {"a/b.txt", false, "s/a/b.txt", 0},
        {"sdmc:", false, "s", 0},
        {"sdmc://a//./b/", false, "s/a/b", 0},
        {"sdmc:/../../etc/passwd", false, "s/etc/passwd", 0},
        {"/a/./b/../../../c", true, "s/c", 0},
        {"../x", false, "s/x", 0},
        {"romfs:/i18n/en/lang.json", false, "r/i18n/en/lang.json", 0},
        {"romfs:/../../x", false, "r/x", 0},
        {"romfs:/x", true, nullptr, EROFS},
        {"nand:/x", false, nullptr, ENODEV},
        {"song: live.mp3", false, nullptr, ENODEV},
        {"", false, nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[PATH_MAX];
        // Cleared for each case, so an error left by the previous one cannot pass for this one's.
        errno = 0;
        bool ok = layer_fs_map(c.path, out, sizeof out, c.write);
        // A refused path has only its errno to check; the buffer is not looked at.
        if (!c.host) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(ok);
        // The first letter picks the root and the rest is appended to it: "s/a/b.txt" becomes
        // box.sd() + "/a/b.txt". A bare "s" appends nothing, so "sdmc:" must map to the root
        // without a trailing slash.
        std::string want = (c.host[0] == 's' ? box.sd() : box.romfs()) + (c.host + 1);
        EXPECT_EQ(std::string(out), want);
    }
    ASSERT_EQ(romfsUnmount("romfs"), 0);
    char out[PATH_MAX];
    errno = 0;
    // This same path mapped while the image was mounted. Afterwards it fails with ENOENT, unlike a
    // device that is not known at all, which gives ENODEV.
    EXPECT_FALSE(layer_fs_map("romfs:/i18n/en/lang.json", out, sizeof out, false));
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformFs, StandardFunctionsWorkOnTheSdCard) {
    // One folder goes through its whole life here, and the steps build on each other: the rmdir
    // near the end succeeds only because b.txt and c.bin were removed before it.
    Sandbox box;
    ConsoleThread console;
    ASSERT_EQ(mkdir("sdmc:/music", 0777), 0);
    FILE* f = fopen("sdmc:/music/a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    // Looks at the card from the host side, which shows that the bytes landed in the real folder
    // and not just somewhere the device paths agree on.
    EXPECT_EQ(console::ReadText(box.sd("music/a.txt")), "hello");

    // The default device and relative names reach the same file.
    for (const char* name : {"/music/a.txt", "music/a.txt", "sdmc:/../../music/./a.txt"}) {
        SCOPED_TRACE(name);
        // The zeroed buffer and a read of at most 7 bytes leave room for the terminator that
        // EXPECT_STREQ needs.
        char buf[8] = {};
        FILE* r = fopen(name, "r");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(fread(buf, 1, sizeof buf - 1, r), 5u);
        fclose(r);
        EXPECT_STREQ(buf, "hello");
    }
    struct stat st;
    ASSERT_EQ(stat("sdmc:/music", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(access("/music/a.txt", R_OK), 0);
    EXPECT_TRUE(std::filesystem::exists("sdmc:/music/a.txt"));
    EXPECT_EQ(list("sdmc:/music"), std::set<std::string>{"a.txt"});

    // The two names spell the device differently, one by default and one in full, yet must count
    // as the same card.
    ASSERT_EQ(rename("/music/a.txt", "sdmc:/music/b.txt"), 0);
    EXPECT_EQ(list("/music"), std::set<std::string>{"b.txt"});
    int fd = open("music/c.bin", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists_on_host(box.sd("music/c.bin")));
    EXPECT_EQ(unlink("sdmc:/music/c.bin"), 0);
    EXPECT_EQ(remove("sdmc:/music/b.txt"), 0);
    EXPECT_EQ(rmdir("sdmc:/music"), 0);
    EXPECT_FALSE(exists_on_host(box.sd("music")));

    // ".." at the root stays at the root: nothing lands beside the card.
    ASSERT_EQ(mkdir("/../escape", 0777), 0);
    EXPECT_TRUE(exists_on_host(box.sd("escape")));
    // This is the host path where the folder would have landed had the ".." been passed on
    // unchanged.
    EXPECT_FALSE(exists_on_host(box.sd() + "/../escape"));

    char cwd[64];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory is the device's root, which fits relative names such as "music/a.txt"
    // reaching the same file as "/music/a.txt".
    EXPECT_STREQ(cwd, "/");
    // With a null buffer realpath allocates the result, so it is freed below. The answer is a
    // device path again, with "sdmc:" in front even though the argument had no device name.
    char* real = realpath("/escape/../escape", nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_STREQ(real, "sdmc:/escape");
    free(real);
}

TEST(PlatformFs, RomfsIsReadOnlyAndOnlyThereWhileMounted) {
    Sandbox box;
    ASSERT_TRUE(console::WriteText(box.romfs("defaultcfg/config.json"), "{}"));
    ASSERT_TRUE(console::WriteText(box.sd("x.txt"), "x"));
    ConsoleThread console;
    errno = 0;
    // The file already exists in the host folder behind the image; it is the missing mount that
    // makes the open fail.
    EXPECT_EQ(fopen("romfs:/defaultcfg/config.json", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(romfsMountSelf("romfs"), 0);
    FILE* f = fopen("romfs:/defaultcfg/config.json", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(list("romfs:/defaultcfg"), std::set<std::string>{"config.json"});
    // These calls run while the array is being filled, in the order written, and the loop below
    // sees just their return codes. Their errno values are overwritten along the way, which is why
    // EROFS is checked on a separate mkdir afterwards.
    struct Write {
        const char* what;
        int rc;
    } writes[] = {
        {"fopen w", fopen("romfs:/defaultcfg/config.json", "w") ? 0 : -1},
        {"fopen r+", fopen("romfs:/defaultcfg/config.json", "r+") ? 0 : -1},
        {"open", open("romfs:/new", O_WRONLY | O_CREAT, 0644)},
        {"mkdir", mkdir("romfs:/dir", 0777)},
        {"rename in", rename("sdmc:/x.txt", "romfs:/x.txt")},
        {"rename out", rename("romfs:/defaultcfg/config.json", "sdmc:/y.txt")},
        {"remove", remove("romfs:/defaultcfg/config.json")},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(w.rc, -1);
    }
    errno = 0;
    EXPECT_EQ(mkdir("romfs:/dir", 0777), -1);
    EXPECT_EQ(errno, EROFS);
    // The refused calls must have had no partial effect: the image's file keeps its text, and the
    // failed rename into the image leaves its source on the card.
    EXPECT_EQ(console::ReadText(box.romfs("defaultcfg/config.json")), "{}");
    EXPECT_TRUE(exists_on_host(box.sd("x.txt")));
    // A second mount under a name that is still mounted is reported as busy.
    EXPECT_EQ(romfsMountSelf("romfs"), ORV_RES_BUSY);

    ASSERT_EQ(romfsUnmount("romfs"), 0);
    errno = 0;
    EXPECT_EQ(opendir("romfs:/defaultcfg"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fopen("nand:/x", "r"), nullptr);
    EXPECT_EQ(errno, ENODEV);
}

// Libraries open by path through the same entry points: jansson, the WAV
// library, and a thread the program made.
TEST(PlatformFs, LibrariesOpenConsolePaths) {
    Sandbox box;
    // The two configs hold different numbers, 3 on the card and 7 in the image, so reading the
    // wrong device's file would show.
    ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/config.json"), "{\"theme\": 3}"));
    ASSERT_TRUE(console::WriteText(box.romfs("defaultcfg/config.json"), "{\"theme\": 7}"));
    // WriteWav returns an error text, empty on success. The 1000 given to Tone is the frame count
    // expected back from the library below.
    ASSERT_EQ(fixtures::WriteWav(box.sd("tone.wav"), fixtures::Tone(22050, 1, 1000), SF_FORMAT_PCM_16), "");
    ASSERT_EQ(romfsMountSelf("romfs"), 0);

    // The fields start at -1, so an open that failed inside the thread shows up as a wrong value
    // in the checks after the join.
    struct Seen {
        int sdTheme = -1, romfsTheme = -1;
        sf_count_t frames = -1;
    } seen;
    // The test's own thread stays a host thread; the one made here sees console paths without a
    // ConsoleThread object. It writes its results into a local of the test, so it must be joined
    // before they are read.
    Thread t = threadCreate(
        [](void* p) {
            Seen* s = static_cast<Seen*>(p);
            json_error_t err;
            for (auto [path, out] : {std::pair{"/3ds/orvanta/config.json", &s->sdTheme},
                                     std::pair{"romfs:/defaultcfg/config.json", &s->romfsTheme}}) {
                json_t* root = json_load_file(path, 0, &err);
                if (root) *out = int(json_integer_value(json_object_get(root, "theme")));
                // json_decref accepts null, so a failed load needs no branch of its own.
                json_decref(root);
            }
            // libsndfile wants the info structure zeroed before a file is opened for reading.
            SF_INFO info = {};
            SNDFILE* snd = sf_open("sdmc:/tone.wav", SFM_READ, &info);
            if (snd) {
                s->frames = info.frames;
                sf_close(snd);
            }
        },
        &seen, 64 * 1024, 0x2F, -2, false);
    ASSERT_NE(t, nullptr);
    threadJoin(t, UINT64_MAX);
    threadFree(t);
    EXPECT_EQ(seen.sdTheme, 3);
    EXPECT_EQ(seen.romfsTheme, 7);
    EXPECT_EQ(seen.frames, 1000);
}

// Host work sees host paths: threads the layer did not make, and host
// scopes inside console threads.
TEST(PlatformFs, HostWorkBypassesTheMapping) {
    Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("host.txt"), "h"));
    const std::string hostPath = box.sd("host.txt");
    // No ConsoleThread exists yet, so the full host path opens. The same string is tried again
    // below, once this thread has become a console thread and then inside a host scope.
    FILE* f = fopen(hostPath.c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ConsoleThread console;
    EXPECT_EQ(fopen(hostPath.c_str(), "r"), nullptr);  // read as a path on the card
    {
        LayerHostScope host;
        f = fopen(hostPath.c_str(), "r");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
}

// A write never lands outside the card, whatever links the card holds: each
// write entry point the program and its libraries use is refused with EXDEV
// when its target, or a folder on the way, leads out. Reads still follow
// links anywhere, and links inside the card still work.
TEST(PlatformFs, WritesNeverLeaveTheCard) {
    Sandbox box;
    fixtures::TempDir outside;
    ASSERT_TRUE(console::WriteText(outside.file("file.txt"), "outside"));
    ASSERT_TRUE(console::WriteText(outside.file("dir/keep.txt"), "kept"));
    // Empty, so that the rmdir tried below has no other reason to fail than the link on its way.
    ASSERT_EQ(mkdir(outside.file("dir/sub").c_str(), 0755), 0);
    ASSERT_TRUE(console::WriteText(box.sd("x.txt"), "x"));
    ASSERT_TRUE(console::WriteText(box.sd("real.txt"), "real"));
    // Runs before the ConsoleThread exists, so the targets are host paths. The last link is
    // relative but climbs above the card: with a card folder named "sd" it reads "../sd/real.txt",
    // which ends on the card yet passes outside it, and is refused for that. "inner.txt" is the
    // one link that never leaves.
    for (auto [link, target] : {std::pair{"out.txt", outside.file("file.txt")},
                                std::pair{"dangle", outside.file("new.txt")},
                                std::pair{"linkdir", outside.file("dir")},
                                std::pair{"inner.txt", std::string("real.txt")},
                                std::pair{"absinner.txt", box.sd("real.txt")},
                                std::pair{"outandin.txt", "../" + std::filesystem::path(box.sd()).filename().string() +
                                                              "/real.txt"}})
        ASSERT_EQ(symlink(target.c_str(), box.sd(link).c_str()), 0) << link;
    // Run after the refused writes and again after the links are replaced. The host scope is
    // needed because both calls come from a console thread. Comparing the listings as well as the
    // texts also catches files newly made outside, such as "new.txt" or "made".
    const auto outsideUntouched = [&] {
        LayerHostScope host;
        EXPECT_EQ(console::ReadText(outside.file("file.txt")), "outside");
        EXPECT_EQ(console::ReadText(outside.file("dir/keep.txt")), "kept");
        EXPECT_EQ(list(outside.path().c_str()), (std::set<std::string>{"dir", "file.txt"}));
        EXPECT_EQ(list(outside.file("dir").c_str()), (std::set<std::string>{"keep.txt", "sub"}));
    };

    ConsoleThread console;
    // A descriptor for the card's root lets openat and unlinkat name their targets without any
    // device prefix, so the check must hold for such paths too.
    const int card = open("sdmc:/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(card, 0);
    json_t* doc = json_object();
    // The calls are stored rather than made at once, so that errno can be cleared right before
    // each and read right after.
    struct Write {
        const char* what;
        std::function<int()> call;
    } writes[] = {
        {"fopen w", [&] { return opened(fopen("sdmc:/out.txt", "w")); }},
        {"fopen a", [&] { return opened(fopen("/out.txt", "a")); }},
        {"fopen w+", [&] { return opened(fopen("out.txt", "w+")); }},
        {"fopen r+", [&] { return opened(fopen("sdmc:/out.txt", "r+")); }},
        {"fopen w dangling", [&] { return opened(fopen("sdmc:/dangle", "w")); }},
        {"fopen w in a linked folder", [&] { return opened(fopen("sdmc:/linkdir/new.txt", "w")); }},
        {"open O_WRONLY", [&] { return fd(open("sdmc:/out.txt", O_WRONLY)); }},
        {"open O_RDWR", [&] { return fd(open("sdmc:/out.txt", O_RDWR)); }},
        {"open O_TRUNC", [&] { return fd(open("sdmc:/out.txt", O_RDONLY | O_TRUNC)); }},
        {"open O_CREAT dangling", [&] { return fd(open("sdmc:/dangle", O_CREAT | O_WRONLY | O_TRUNC, 0644)); }},
        {"creat in a linked folder", [&] { return fd(creat("sdmc:/linkdir/c", 0644)); }},
        {"openat", [&] { return fd(openat(card, "linkdir/keep.txt", O_WRONLY | O_TRUNC)); }},
        {"mkdir", [&] { return mkdir("sdmc:/linkdir/made", 0777); }},
        {"rmdir", [&] { return rmdir("sdmc:/linkdir/sub"); }},
        {"rename into", [&] { return rename("sdmc:/x.txt", "sdmc:/linkdir/x.txt"); }},
        {"rename out of", [&] { return rename("sdmc:/linkdir/keep.txt", "sdmc:/y.txt"); }},
        {"remove", [&] { return remove("sdmc:/linkdir/keep.txt"); }},
        {"unlink", [&] { return unlink("sdmc:/linkdir/keep.txt"); }},
        {"unlinkat", [&] { return unlinkat(card, "linkdir/keep.txt", 0); }},
        {"link", [&] { return link("sdmc:/x.txt", "sdmc:/linkdir/l"); }},
        {"truncate", [&] { return truncate("sdmc:/out.txt", 0); }},
        {"chmod", [&] { return chmod("sdmc:/out.txt", 0); }},
        {"jansson", [&] { return json_dump_file(doc, "sdmc:/out.txt", 0); }},
        {"absolute link into the card", [&] { return opened(fopen("sdmc:/absinner.txt", "w")); }},
        {"link out of the card and back in", [&] { return opened(fopen("sdmc:/outandin.txt", "w")); }},
    };
    // Several entries name the same files, "linkdir/keep.txt" above all, so each refusal must
    // leave its target in place or a later entry would fail for another reason than EXDEV.
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        errno = 0;
        EXPECT_EQ(w.call(), -1);
        EXPECT_EQ(errno, EXDEV);
    }
    json_decref(doc);
    close(card);
    outsideUntouched();
    // Both "absinner.txt" and "outandin.txt" end at this file, so it shows that opening them with
    // "w" did not truncate it.
    EXPECT_EQ(console::ReadText(box.sd("real.txt")), "real");

    // Reading through links stays allowed; a link itself can be replaced or
    // removed, and a relative link inside the card is written through.
    char buf[16] = {};
    FILE* r = fopen("sdmc:/out.txt", "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fread(buf, 1, sizeof buf - 1, r), 7u);
    fclose(r);
    EXPECT_STREQ(buf, "outside");
    EXPECT_EQ(list("sdmc:/linkdir"), (std::set<std::string>{"keep.txt", "sub"}));
    FILE* w = fopen("sdmc:/inner.txt", "w");
    ASSERT_NE(w, nullptr);
    fputs("through", w);
    fclose(w);
    EXPECT_EQ(console::ReadText(box.sd("real.txt")), "through");
    // rename replaces the link itself instead of following it: "out.txt" becomes an ordinary file
    // holding "x", while the file it used to point to keeps its text. The checks at the end look
    // at both.
    EXPECT_EQ(rename("sdmc:/x.txt", "sdmc:/out.txt"), 0);
    EXPECT_EQ(remove("sdmc:/dangle"), 0);
    // Takes away the link, not the folder behind it, which the next check finds with its contents.
    EXPECT_EQ(unlink("sdmc:/linkdir"), 0);
    outsideUntouched();
    EXPECT_EQ(console::ReadText(box.sd("out.txt")), "x");
}

// Only regular files and folders open on the card: a FIFO or a device node
// fails at once, as an ordinary failed open, in every mode. A watchdog
// opens the FIFO's other end if an open blocks, so a fault shows as a
// failure rather than a hung test.
TEST(PlatformFs, SpecialFilesFailToOpenAtOnce) {
    Sandbox box;
    const std::string fifo = box.sd("music/a-fifo.wav");
    ASSERT_TRUE(console::WriteText(box.sd("music/.keep"), ""));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A device node needs privileges; a link to one is read through.
    std::vector<std::string> paths = {"sdmc:/music/a-fifo.wav", "sdmc:/music/zero-link.wav"};
    ASSERT_EQ(symlink("/dev/zero", box.sd("music/zero-link.wav").c_str()), 0);
    // Where mknod is not permitted this case is left out and the test goes on with the other two
    // paths.
    if (mknod(box.sd("music/zero.wav").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0) paths.push_back("sdmc:/music/zero.wav");

    // The mutex guards the flag, and the condition variable lets the watchdog end as soon as the
    // opens are through instead of sitting out its 30 seconds.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
        // On Linux opening a FIFO for reading and writing does not block, and it supplies both a
        // reader and a writer. The stuck open then succeeds, returns 0 and fails its check for -1.
        const int other = ::open(fifo.c_str(), O_RDWR);  // releases a blocked open of either end
        // The descriptor is held until the test is done, so later opens of the FIFO find a partner
        // too and cannot hang.
        cv.wait(lock, [&] { return done; });
        ::close(other);
    });
    {
        ConsoleThread console;
        for (const std::string& name : paths) {
            const char* path = name.c_str();
            // Recognised by file name, so a new path whose name contains "link" would also skip
            // its write cases.
            const bool link = name.find("link") != std::string::npos;
            struct {
                const char* what;
                std::function<int()> call;
            } opens[] = {
                {"fopen r", [&] { return opened(fopen(path, "r")); }},
                {"fopen w", [&] { return opened(fopen(path, "w")); }},
                {"open O_RDONLY", [&] { return fd(open(path, O_RDONLY)); }},
                {"open O_WRONLY", [&] { return fd(open(path, O_WRONLY)); }},
            };
            for (const auto& o : opens) {
                // Writing through the link is refused before: it leaves the card.
                if (link && std::string(o.what) != "fopen r" && std::string(o.what) != "open O_RDONLY") continue;
                SCOPED_TRACE(name + " " + o.what);
                errno = 0;
                EXPECT_EQ(o.call(), -1);
                EXPECT_EQ(errno, ENXIO);
            }
        }
        struct stat st;
        // Opening is refused, but stat still works and reports the true type. It also shows that
        // the attempts with "w" did not replace the FIFO.
        ASSERT_EQ(stat("sdmc:/music/a-fifo.wav", &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // A regular file opened the same way is an ordinary blocking handle.
        FILE* f = fopen("sdmc:/music/.keep", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
        fclose(f);
    }
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the lock so that the watchdog cannot check the flag, miss the change and then
        // sleep through the notification.
        done = true;
    }
    cv.notify_all();
    watchdog.join();
}

// A link that stays on the card climbs with "..", and the kernel may ask
// for such a walk to be tried again while anything on the host renames.
// Writes through it succeed however busy renaming elsewhere is.
TEST(PlatformFs, WritesThroughLinksOnTheCardSurviveRenamesElsewhere) {
    Sandbox box;
    fixtures::TempDir elsewhere;
    ASSERT_TRUE(console::WriteText(box.sd("data/.keep"), ""));
    ASSERT_TRUE(console::WriteText(box.sd("3ds/.keep"), ""));
    // The target is relative to the folder "3ds", so the walk goes up to the card's root and down
    // into "data": "3ds/orvanta/config.json" is really "data/config.json".
    ASSERT_EQ(symlink("../data", box.sd("3ds/orvanta").c_str()), 0);
    ASSERT_TRUE(console::WriteText(elsewhere.file("a"), "a"));
    ASSERT_TRUE(console::WriteText(elsewhere.file("b"), "b"));

    // Atomic because the renaming thread reads it while this one sets it.
    std::atomic<bool> done{false};
    // A plain std::thread, so its paths are host paths. Each round swaps two files by way of a
    // third name: a to t, b to a, t to b. Both names exist again afterwards, so it can go on for
    // as long as the loop below runs.
    std::thread renamer([&] {
        const std::string a = elsewhere.file("a"), b = elsewhere.file("b"), t = elsewhere.file("t");
        while (!done) {
            ::rename(a.c_str(), t.c_str());
            ::rename(b.c_str(), a.c_str());
            ::rename(t.c_str(), b.c_str());
        }
    });
    // Failures are counted rather than asserted on, because an early return would skip stopping
    // and joining the renaming thread. One round can add two: one for the open or write, one for
    // the rename.
    int failed = 0;
    {
        ConsoleThread console;
        for (int i = 0; i < 300; ++i) {
            FILE* f = fopen("sdmc:/3ds/orvanta/config.json.new", "w");
            if (!f || fputs("x", f) < 0) ++failed;
            if (f) fclose(f);
            // From the second round on this replaces the file the previous round left, so both the
            // new file and the one it replaces are reached through the link.
            if (rename("sdmc:/3ds/orvanta/config.json.new", "sdmc:/3ds/orvanta/config.json") != 0) ++failed;
        }
    }
    done = true;
    renamer.join();
    EXPECT_EQ(failed, 0);
    // Read by its real place on the card, which shows that the writes went through the link and
    // did not put a folder in its stead.
    EXPECT_EQ(console::ReadText(box.sd("data/config.json")), "x");
}

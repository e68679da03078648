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
#include <unistd.h>

#include <filesystem>
#include <set>

using console::ConsoleThread;
using console::Sandbox;

namespace {

std::set<std::string> list(const char* dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir);
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

bool exists_on_host(const std::string& path) {
    struct stat st;
    LayerHostScope host;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(PlatformFs, MapsDevicePathsInsideTheirRoots) {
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
        errno = 0;
        bool ok = layer_fs_map(c.path, out, sizeof out, c.write);
        if (!c.host) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(ok);
        std::string want = (c.host[0] == 's' ? box.sd() : box.romfs()) + (c.host + 1);
        EXPECT_EQ(std::string(out), want);
    }
    ASSERT_EQ(romfsUnmount("romfs"), 0);
    char out[PATH_MAX];
    errno = 0;
    EXPECT_FALSE(layer_fs_map("romfs:/i18n/en/lang.json", out, sizeof out, false));
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformFs, StandardFunctionsWorkOnTheSdCard) {
    Sandbox box;
    ConsoleThread console;
    ASSERT_EQ(mkdir("sdmc:/music", 0777), 0);
    FILE* f = fopen("sdmc:/music/a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ(console::ReadText(box.sd("music/a.txt")), "hello");

    // The default device and relative names reach the same file.
    for (const char* name : {"/music/a.txt", "music/a.txt", "sdmc:/../../music/./a.txt"}) {
        SCOPED_TRACE(name);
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
    EXPECT_FALSE(exists_on_host(box.sd() + "/../escape"));

    char cwd[64];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, "/");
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
    EXPECT_EQ(fopen("romfs:/defaultcfg/config.json", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(romfsMountSelf("romfs"), 0);
    FILE* f = fopen("romfs:/defaultcfg/config.json", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(list("romfs:/defaultcfg"), std::set<std::string>{"config.json"});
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
    EXPECT_EQ(console::ReadText(box.romfs("defaultcfg/config.json")), "{}");
    EXPECT_TRUE(exists_on_host(box.sd("x.txt")));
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
    ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/config.json"), "{\"theme\": 3}"));
    ASSERT_TRUE(console::WriteText(box.romfs("defaultcfg/config.json"), "{\"theme\": 7}"));
    ASSERT_EQ(fixtures::WriteWav(box.sd("tone.wav"), fixtures::Tone(22050, 1, 1000), SF_FORMAT_PCM_16), "");
    ASSERT_EQ(romfsMountSelf("romfs"), 0);

    struct Seen {
        int sdTheme = -1, romfsTheme = -1;
        sf_count_t frames = -1;
    } seen;
    Thread t = threadCreate(
        [](void* p) {
            Seen* s = static_cast<Seen*>(p);
            json_error_t err;
            for (auto [path, out] : {std::pair{"/3ds/orvanta/config.json", &s->sdTheme},
                                     std::pair{"romfs:/defaultcfg/config.json", &s->romfsTheme}}) {
                json_t* root = json_load_file(path, 0, &err);
                if (root) *out = int(json_integer_value(json_object_get(root, "theme")));
                json_decref(root);
            }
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

// The debug log with its generations, the error queue and the file
// utilities, on a real SD card folder seen through the device file system.
#include "3ds.h"
#include "console_support.hpp"
#include "debug.hpp"
#include "error.hpp"
#include "file.hpp"
#include "layer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

using console::ConsoleThread;
using console::Sandbox;

namespace {

const std::string kHeader = std::string("Debug output for Orvanta version ") + ORVANTA_VERSION +
                            "\nTHIS FILE IS AUTOMATICALY GENERATED PLEASE DO NOT MODIFY!\n";

// Standard error of the calling process while it lives; the capture's own
// files are host work.
class StderrCapture {
public:
    StderrCapture() {
        LayerHostScope host;
        testing::internal::CaptureStderr();
    }
    std::string take() {
        LayerHostScope host;
        return testing::internal::GetCapturedStderr();
    }
};

// An SD card with the data folder, seen by the calling (console) thread.
class LogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/.keep"), "")); }
    void TearDown() override {
        debug_exit();
        while (Error::IsQuered()) Error::Remove();
    }
    std::string log(const std::string& name) { return console::ReadText(box.sd("3ds/orvanta/" + name)); }
    void put(const std::string& name, const std::string& text) {
        ASSERT_TRUE(console::WriteText(box.sd("3ds/orvanta/" + name), text));
    }
    std::set<std::string> logs() {
        std::set<std::string> names;
        LayerHostScope host;
        for (auto& e : std::filesystem::directory_iterator(box.sd("3ds/orvanta")))
            if (e.path().extension() == ".log") names.insert(e.path().filename().string());
        return names;
    }
    void run(int n) {
        debug_init(true);
        debug_perform("run %d\n", n);
        debug_exit();
    }

    Sandbox box;
    ConsoleThread console;
};

}  // namespace

TEST_F(LogTest, GenerationsRotateOnEachStart) {
    run(1);
    EXPECT_EQ(logs(), std::set<std::string>{"recent.log"});
    EXPECT_EQ(log("recent.log"), kHeader + "run 1\n");
    run(2);
    EXPECT_EQ(logs(), (std::set<std::string>{"recent.log", "0.log"}));
    EXPECT_EQ(log("0.log"), kHeader + "run 1\n");
    for (int n = 3; n <= 6; ++n) run(n);
    // Five files from the fifth run on; the sixth dropped the first run.
    EXPECT_EQ(logs(), (std::set<std::string>{"recent.log", "0.log", "1.log", "2.log", "3.log"}));
    const char* order[] = {"recent.log", "0.log", "1.log", "2.log", "3.log"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log(order[i]), kHeader + "run " + std::to_string(6 - i) + "\n") << order[i];
}

TEST_F(LogTest, MissingGenerationLeavesTheOlderOneAlone) {
    put("recent.log", "R");
    put("0.log", "A");
    put("1.log", "B");
    put("3.log", "D");
    debug_init(true);
    debug_exit();
    EXPECT_EQ(log("3.log"), "D");
    EXPECT_EQ(log("2.log"), "B");
    EXPECT_EQ(log("1.log"), "A");
    EXPECT_EQ(log("0.log"), "R");
    EXPECT_EQ(log("recent.log"), kHeader);
}

TEST_F(LogTest, WritesOnlyWhileOn) {
    put("0.log", "older");
    StderrCapture err;
    DEBUG("before %d\n", 1);
    debug_init(false);  // nothing at all: no rotation, no file
    DEBUG("still off\n");
    EXPECT_EQ(logs(), std::set<std::string>{"0.log"});

    debug_init(true);
    const int line = __LINE__ + 1;
    DEBUG("on %s\n", "now");
    debug_init(true);  // already on: no second rotation
    debug_exit();
    DEBUG("after\n");
    const std::string message = "[platform_applog_test.cpp] " + std::to_string(line) + ": on now\n";
    EXPECT_EQ(log("recent.log"), kHeader + message);
    EXPECT_EQ(logs(), (std::set<std::string>{"recent.log", "1.log"}));  // rotated once
    EXPECT_EQ(log("1.log"), "older");
    EXPECT_EQ(err.take(), kHeader + message);
}

// A log file that cannot be made leaves the log on standard error alone.
TEST_F(LogTest, WithoutItsFileTheLogStillReachesStandardError) {
    {
        LayerHostScope host;
        std::filesystem::remove_all(box.sd("3ds"));
    }
    StderrCapture err;
    debug_init(true);
    debug_perform("kept %d\n", 1);
    debug_exit();
    debug_perform("after\n");
    EXPECT_EQ(err.take(), kHeader + "kept 1\n");
    EXPECT_FALSE(std::filesystem::exists("/3ds/orvanta/recent.log"));
}

TEST_F(LogTest, MessagesFromTwoThreadsNeverInterleave) {
    debug_init(true);
    StderrCapture err;
    auto writer = [](void* letter) {
        const std::string text(300, *static_cast<char*>(letter));
        for (int i = 0; i < 400; ++i) debug_perform("%s %d\n", text.c_str(), i);
    };
    char a = 'a', b = 'b';
    Thread ta = threadCreate(writer, &a, 64 * 1024, 0x2F, -2, false);
    Thread tb = threadCreate(writer, &b, 64 * 1024, 0x2F, -2, false);
    ASSERT_TRUE(ta && tb);
    threadJoin(ta, UINT64_MAX);
    threadJoin(tb, UINT64_MAX);
    threadFree(ta);
    threadFree(tb);
    debug_exit();
    std::string captured = err.take();
    for (const std::string& text : {log("recent.log").substr(kHeader.size()), captured}) {
        std::istringstream in(text);
        int lines[2] = {0, 0};
        for (std::string l; std::getline(in, l);) {
            ASSERT_GE(l.size(), 302u);
            const char c = l[0];
            ASSERT_TRUE(c == 'a' || c == 'b') << l.substr(0, 20);
            EXPECT_EQ(l.substr(0, 300), std::string(300, c));
            EXPECT_EQ(l.substr(301), std::to_string(lines[c - 'a']++));
        }
        EXPECT_EQ(lines[0], 400);
        EXPECT_EQ(lines[1], 400);
    }
}

TEST_F(LogTest, ErrorQueueIsNewestFirst) {
    EXPECT_FALSE(Error::IsQuered());
    Error::Add(0, "ignored");
    EXPECT_FALSE(Error::IsQuered());
    std::string text = "first";
    Error::Add(1000, text);
    text = "changed";  // the queue keeps its own copy
    Error::Add(1002, "second");
    Error::Add(1003);
    const struct {
        int code;
        const char* extra;
    } expected[] = {{1003, ""}, {1002, "second"}, {1000, "first"}};
    for (const auto& e : expected) {
        ASSERT_TRUE(Error::IsQuered());
        OrvaError_t got = Error::Get();
        EXPECT_EQ(got.err_type, 0);
        EXPECT_EQ(got.err_code, e.code);
        EXPECT_EQ(got.extra_info, e.extra);
        EXPECT_EQ(Error::Get().err_code, e.code);  // Get leaves it queued
        Error::Remove();
    }
    EXPECT_FALSE(Error::IsQuered());

    // Two threads adding at once: the queue stays whole and within its bound.
    auto adder = [](void*) {
        for (int i = 0; i < 1000; ++i) Error::Add(1002, "x");
    };
    Thread t1 = threadCreate(adder, nullptr, 64 * 1024, 0x2F, -2, false);
    Thread t2 = threadCreate(adder, nullptr, 64 * 1024, 0x2F, -2, false);
    threadJoin(t1, UINT64_MAX);
    threadJoin(t2, UINT64_MAX);
    threadFree(t1);
    threadFree(t2);
    int n = 0;
    for (; Error::IsQuered(); ++n) Error::Remove();
    EXPECT_EQ(n, 16);
}

// A run that fails without end (a playlist of missing files) queues no more
// than the newest 16 errors, still shown newest first.
TEST_F(LogTest, ErrorQueueKeepsTheNewestSixteen) {
    for (int i = 0; i < 1000; ++i) Error::Add(1002, std::to_string(i));
    for (int i = 999; i >= 984; --i) {
        ASSERT_TRUE(Error::IsQuered());
        EXPECT_EQ(Error::Get().extra_info, std::to_string(i));
        Error::Remove();
    }
    EXPECT_FALSE(Error::IsQuered());
}

// The log file stops growing at a megabyte, which no normal run reaches,
// and says where it was cut; standard error still gets every message.
TEST_F(LogTest, LogFileStopsAtItsLimit) {
    const size_t limit = 1 << 20;
    debug_init(true);
    StderrCapture err;
    const std::string line(99, 'x');
    const int lines = 2 * limit / 100;
    for (int i = 0; i < lines; ++i) debug_perform("%s\n", line.c_str());
    debug_exit();
    const std::string text = log("recent.log");
    const std::string cut = "The log ends here: it reached its limit of 1048576 bytes.\n";
    ASSERT_GE(text.size(), limit + cut.size());
    EXPECT_LE(text.size(), limit + 100 + cut.size());
    EXPECT_EQ(text.substr(text.size() - cut.size()), cut);
    EXPECT_EQ(text.find("The log ends here"), text.size() - cut.size());
    EXPECT_EQ(err.take().size(), lines * 100u);

    // The next run starts a whole new log.
    run(2);
    EXPECT_EQ(log("recent.log"), kHeader + "run 2\n");
    EXPECT_EQ(log("0.log"), text);
}

TEST_F(LogTest, FileUtilitiesReportWhatHappened) {
    ASSERT_TRUE(console::WriteText(box.romfs("ro.txt"), "image"));
    ASSERT_EQ(romfsMountSelf("romfs"), 0);
    const std::string binary("a\0b\0\0c", 6);
    put("in.bin", binary);
    put("empty", "");
    put("old", "old");

    EXPECT_EQ(File::Exists("/3ds/orvanta/in.bin"), 1);
    EXPECT_EQ(File::Exists("/3ds/orvanta/none"), 0);
    EXPECT_EQ(File::Exists("nand:/x"), 0);

    // Copies: whole files (zero bytes included), and nothing made on failure.
    EXPECT_EQ(File::Copy("/3ds/orvanta/in.bin", "sdmc:/3ds/orvanta/copy.bin"), 0);
    EXPECT_EQ(log("copy.bin"), binary);
    EXPECT_EQ(File::Copy("/3ds/orvanta/empty", "/3ds/orvanta/empty2"), 0);
    EXPECT_EQ(File::Exists("/3ds/orvanta/empty2"), 1);
    EXPECT_EQ(log("empty2"), "");
    EXPECT_EQ(File::Copy("/3ds/orvanta/none", "/3ds/orvanta/made"), 1);
    EXPECT_EQ(File::Exists("/3ds/orvanta/made"), 0);
    EXPECT_EQ(File::Copy("romfs:/ro.txt", "/3ds/orvanta/ro.txt"), 0);
    EXPECT_EQ(log("ro.txt"), "image");
    EXPECT_EQ(File::Copy("/3ds/orvanta/in.bin", "romfs:/copy.bin"), 2);

    // Moves: onto an existing file, from a missing one, and a failed rename.
    EXPECT_EQ(File::Move("/3ds/orvanta/copy.bin", "/3ds/orvanta/old"), 0);
    EXPECT_EQ(log("old"), binary);
    EXPECT_EQ(File::Exists("/3ds/orvanta/copy.bin"), 0);
    EXPECT_EQ(File::Move("/3ds/orvanta/none", "/3ds/orvanta/old"), 1);
    EXPECT_EQ(log("old"), binary);
    // The read-only image cannot give its file away: the target is already
    // gone by then, the source stays.
    EXPECT_EQ(File::Move("romfs:/ro.txt", "/3ds/orvanta/old"), 2);
    EXPECT_EQ(File::Exists("/3ds/orvanta/old"), 0);
    EXPECT_EQ(File::Exists("romfs:/ro.txt"), 1);
}

// A copy that cannot be completed says so and leaves neither a partial file
// nor its temporary one; a file it would replace stays as it was. A full
// card is a file-size limit here: writes past it fail with EFBIG.
TEST_F(LogTest, FailedCopiesLeaveNothingBehind) {
    put("in.txt", std::string(20000, 'a'));
    put("out.txt", "old");
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit full = {100, old.rlim_max};
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const int made = File::Copy("/3ds/orvanta/in.txt", "/3ds/orvanta/made.txt");
    const int over = File::Copy("/3ds/orvanta/in.txt", "/3ds/orvanta/out.txt");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(made, 3);
    EXPECT_EQ(over, 3);
    EXPECT_EQ(File::Exists("/3ds/orvanta/made.txt"), 0);
    EXPECT_EQ(log("out.txt"), "old");
    EXPECT_EQ(File::Exists("/3ds/orvanta/made.txt.new"), 0);
    EXPECT_EQ(File::Exists("/3ds/orvanta/out.txt.new"), 0);
    EXPECT_EQ(File::Copy("/3ds/orvanta/in.txt", "/3ds/orvanta/made.txt"), 0);
    EXPECT_EQ(log("made.txt"), std::string(20000, 'a'));
}

// What stands at the name the copy writes first, or at the log's name, is
// replaced by a file of their own on the card: a link that leads off it, a
// hard link to a file elsewhere, a FIFO or a cut run's leftover. The file
// elsewhere is never written, and neither the copy nor the log fails.
TEST_F(LogTest, CopyAndLogWriteNewFilesWhateverStandsAtTheirNames) {
    fixtures::TempDir outside;
    const std::string victim = outside.file("victim");
    const struct {
        const char* what;
        std::function<int(const std::string&)> make;  // at a host path on the card
    } cases[] = {
        {"a link off the card", [&](const std::string& at) { return symlink(victim.c_str(), at.c_str()); }},
        {"a hard link", [&](const std::string& at) {
             LayerHostScope host;
             return link(victim.c_str(), at.c_str());
         }},
        {"a FIFO", [&](const std::string& at) { return mkfifo(at.c_str(), 0644); }},
        {"a leftover", [&](const std::string& at) { return console::WriteText(at, "old") ? 0 : -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            LayerHostScope host;
            std::filesystem::remove_all(box.sd("3ds/orvanta"));
        }
        put("in.txt", "copy");
        // A folder where the last log would go keeps the rotation from
        // moving "recent.log" away, so the log itself meets what is there.
        put("0.log/keep", "");
        ASSERT_TRUE(console::WriteText(victim, "mine"));
        ASSERT_EQ(c.make(box.sd("3ds/orvanta/out.txt.new")), 0);
        ASSERT_EQ(c.make(box.sd("3ds/orvanta/recent.log")), 0);

        EXPECT_EQ(File::Copy("/3ds/orvanta/in.txt", "/3ds/orvanta/out.txt"), 0);
        EXPECT_EQ(log("out.txt"), "copy");
        StderrCapture err;
        debug_init(true);
        DEBUG("kept\n");
        debug_exit();
        EXPECT_NE(err.take().find("kept"), std::string::npos);
        EXPECT_NE(log("recent.log").find("kept"), std::string::npos);
        LayerHostScope host;
        EXPECT_EQ(console::ReadText(victim), "mine");
        EXPECT_EQ(std::filesystem::hard_link_count(box.sd("3ds/orvanta/recent.log")), 1u);
    }
}

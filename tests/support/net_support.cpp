/*
 * Gives network tests their local peers: certificates made with openssl, a Python server process,
 * a debug log on a temporary card, and a DNS server that holds its answers back. Server learns its
 * ports from the child's output and ends it by closing its input. RunInLookupSandbox runs the test
 * binary again in namespaces of its own, where SilentNameServer can take port 53. Its thread
 * collects queries under mMutex, WaitForQuery lets the test see them arrive, and AnswerHeld
 * replies on a repeat or at shutdown.
 */
#include "net_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console_support.hpp"
#include "debug.hpp"
#include "layer.h"

extern char** environ;

namespace net {

namespace {

bool Sh(const std::string& command, std::string* failed) {
    // The parentheses make the redirection cover a whole "a && b" chain, not just its last
    // command.
    std::string full = "(" + command + ") >/dev/null 2>&1";
    if (system(full.c_str()) == 0) return true;
    *failed = "command failed: " + command;
    return false;
}

// Set in the environment of the second run, this tells RunInLookupSandbox that it is already
// inside.
const char kSandboxVariable[] = "ORVANTA_LOOKUP_SANDBOX";

// The name a query asks for, its labels joined by dots.
std::string QueriedName(const std::string& query) {
    std::string name;
    // Labels start after the 12-byte header, each behind its length byte, and a zero ends them: 3
    // "foo" 4 "test" 0 gives "foo.test".
    for (size_t at = 12; at < query.size() && query[at] != 0; at += 1 + (uint8_t)query[at])
        name += (name.empty() ? "" : ".") + query.substr(at + 1, (uint8_t)query[at]);
    return name;
}

// The header and question of `query` with an answer's flags: a response to
// the same opcode and recursion wish, recursion available, no such name.
std::string NoSuchName(const std::string& query) {
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + (uint8_t)query[end];
    // Five bytes are the closing zero, two of type and two of class. Whatever follows the question
    // is cut off, which is why the record counts are cleared below.
    std::string answer = query.substr(0, std::min(end + 5, query.size()));  // the root label, type and class
    // The caller must pass at least 12 bytes. A plain recursive query has 0x01 here and gets 0x81
    // back; the low four bits of the next byte, 3, are the "no such name" code.
    answer[2] = (char)(0x80 | (query[2] & 0x79));
    answer[3] = (char)0x83;
    std::fill(answer.begin() + 6, answer.begin() + 12, '\0');  // no records of any section
    return answer;
}

}  // namespace

std::string MakeCerts(const std::string& dir, Certs* out) {
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string ext = dir + "/server.ext";
    const std::string wrongExt = dir + "/wrong.ext";
    {
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before openssl reads them.
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                              "extendedKeyUsage=serverAuth\n";
        std::ofstream(wrongExt) << "subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n";
    }
    auto ca = [&](const std::string& name) {
        return "openssl req -x509 " + key + " -days 2 -subj '/CN=Orvanta test " + name + "' -keyout " + dir + "/" +
               name + ".key -out " + dir + "/" + name + ".pem";
    };
    // Every certificate made here has the common name localhost; the issuer and the extension file
    // make the good, wrong-host and untrusted cases differ.
    auto signedBy = [&](const std::string& name, const std::string& issuer, const std::string& extFile) {
        return "openssl req " + key + " -subj '/CN=localhost' -keyout " + dir + "/" + name + ".key -out " + dir +
               "/" + name + ".csr && openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" +
               issuer + ".pem -CAkey " + dir + "/" + issuer + ".key -CAcreateserial -extfile " + extFile +
               " -out " + dir + "/" + name + ".pem";
    };
    std::string failed;
    // The chain stops at the first failure, so `failed` names that command. Both authorities must
    // exist before anything is signed with them.
    bool ok = Sh(ca("ca"), &failed) && Sh(ca("otherca"), &failed) && Sh(signedBy("good", "ca", ext), &failed) &&
              Sh(signedBy("wronghost", "ca", wrongExt), &failed) &&
              Sh(signedBy("untrusted", "otherca", ext), &failed) &&
              Sh("openssl req -x509 " + key + " -days 2 -subj '/CN=localhost' -addext "
                 "'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " + dir + "/self.key -out " + dir + "/self.pem",
                 &failed);
    if (!ok) return failed;
    // Paths are filled in only after every command succeeded. The second authority is not handed
    // out, so a client that trusts just caCert has no issuer for untrustedCert.
    out->caCert = dir + "/ca.pem";
    out->goodCert = dir + "/good.pem";
    out->goodKey = dir + "/good.key";
    out->wrongHostCert = dir + "/wronghost.pem";
    out->wrongHostKey = dir + "/wronghost.key";
    out->untrustedCert = dir + "/untrusted.pem";
    out->untrustedKey = dir + "/untrusted.key";
    out->selfSignedCert = dir + "/self.pem";
    out->selfSignedKey = dir + "/self.key";
    return "";
}

Server::Server(const std::vector<std::pair<std::string, std::string>>& fixtures, const std::vector<TlsListener>& tls) {
    std::vector<std::string> args = {"python3", ORVANTA_SOURCE_DIR "/tests/support/net_server.py", "--lifetime", "300"};
    for (const auto& f : fixtures) args.insert(args.end(), {"--fixture", f.first, f.second});
    for (const auto& t : tls) args.insert(args.end(), {"--tls", t.name, t.cert, t.key});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int in[2], outPipe[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing that input close. The copies made by dup2 for descriptors 0 and 1
    // stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        mError = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    int rc = posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy closed, a child that dies early shows up as end of file in the loop
    // below, not as a wait for the time limit.
    close(outPipe[1]);
    mStdin = in[1];
    if (rc != 0) {
        // The destructor waits only for a positive pid, but it still closes mStdin on this path.
        mPid = -1;
        close(outPipe[0]);
        mError = "cannot start python3";
        return;
    }

    // Reads "NAME PORT" lines up to "ready", for at most 20 seconds.
    std::string text;
    char buf[256];
    for (int waited = 0; text.find("ready\n") == std::string::npos; waited++) {
        pollfd p = {outPipe[0], POLLIN, 0};
        if (waited > 200 || poll(&p, 1, 100) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(outPipe[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(outPipe[0]);
    std::istringstream lines(text);
    std::string name;
    int port;
    while (lines >> name && name != "ready" && lines >> port) mPorts.emplace_back(name, port);
    // The parse stops with "ready" in name only when the child got that far, so a crash or
    // time-out leaves its partial output in the error.
    if (name != "ready") mError = "the test server did not start: " + text;
}

Server::~Server() {
    if (mStdin >= 0) close(mStdin);  // the server ends when its input closes
    if (mPid > 0) {
        // The child gets 50 * 20 ms, about a second, to leave by itself before it is killed; both
        // paths reap it so that no zombie remains.
        for (int i = 0; i < 50; i++) {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) return;
            usleep(20000);
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

int Server::port(const std::string& listener) const {
    for (const auto& p : mPorts)
        if (p.first == listener) return p.second;
    return -1;
}

std::string Server::url(const std::string& path, const std::string& listener) const {
    // Every listener other than "http" is taken to speak TLS. An unknown one yields port -1 in the
    // address.
    return std::string(listener == "http" ? "http" : "https") + "://127.0.0.1:" + std::to_string(port(listener)) + path;
}

int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    // Binding to port 0 lets the kernel pick a free port. The socket never listens and is closed
    // before the number is returned.
    if (bind(fd, (sockaddr*)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr*)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

DebugLog::DebugLog() {
    std::filesystem::create_directories(mRoot.file("3ds/orvanta"));
    layer_fs_set_sd_root(mRoot.path().c_str());
    bool wasConsole = layer_thread_is_console();
    // The thread counts as a console thread only while the log starts; afterwards the caller has
    // its earlier mark back.
    layer_thread_mark_console(true);
    debug_init(true);
    layer_thread_mark_console(wasConsole);
}

DebugLog::~DebugLog() { debug_exit(); }

std::string DebugLog::text() const { return console::ReadText(mRoot.file("3ds/orvanta/recent.log")); }

int DebugLog::count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
    // search would never advance.
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) n++;
    return n;
}

LookupSandbox RunInLookupSandbox(const std::string& test, const std::function<void(SilentNameServer&)>& body) {
    LookupSandbox result;
    // This is the second run: the same test has called this function again, and now the body runs.
    // A setup error goes to output, which is otherwise empty.
    if (getenv(kSandboxVariable)) {
        SilentNameServer names;
        if (names.error().empty())
            body(names);
        else
            result.output = names.error();
        return result;
    }
    fixtures::TempDir dir;
    std::ofstream(dir.file("resolv.conf")) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
    std::ofstream(dir.file("nsswitch.conf")) << "hosts: dns\n";
    const std::string mounts = "mount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf && mount --bind " +
                               dir.file("nsswitch.conf") + " /etc/nsswitch.conf";
    // A trial run with the mounts alone tells a system that forbids namespaces apart from a test
    // that fails.
    if (fixtures::Run("unshare --net --mount sh -c '" + mounts + "' 2>&1", &result.output) != 0) {
        result.unavailable = true;
        result.output = "no network and mount namespace of its own: " + result.output;
        return result;
    }
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[len > 0 ? len : 0] = '\0';
    result.output.clear();
    int status = fixtures::Run("unshare --net --mount sh -c '" + mounts + " && exec env " + kSandboxVariable + "=1 " +
                                   exe + " --gtest_filter=" + test + "' 2>&1",
                               &result.output);
    // The exit status is not enough, because a filter that matches no test also ends with 0. Empty
    // output means success to the caller.
    if (status == 0 && result.output.find("[  PASSED  ] 1 test.") != std::string::npos) result.output.clear();
    return result;
}

SilentNameServer::SilentNameServer() {
    // A new network namespace begins with its loopback interface down.
    mSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    strcpy(lo.ifr_name, "lo");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    // The current flags are read first so that raising the interface changes only IFF_UP.
    if (mSocket < 0 || ioctl(mSocket, SIOCGIFFLAGS, &lo) != 0) {
        mError = "no loopback interface";
        return;
    }
    lo.ifr_flags |= IFF_UP;
    if (ioctl(mSocket, SIOCSIFFLAGS, &lo) != 0 || bind(mSocket, (sockaddr*)&addr, sizeof addr) != 0 ||
        pipe2(mStop, O_CLOEXEC) != 0) {
        mError = std::string("cannot serve on 127.0.0.1:53: ") + strerror(errno);
        return;
    }
    // The thread starts last, since Serve uses the socket and the stop pipe from its first step.
    mThread = std::thread(&SilentNameServer::Serve, this);
}

SilentNameServer::~SilentNameServer() {
    if (mThread.joinable()) {
        // Serve polls without a time limit, so a byte in the pipe is what wakes it to end.
        if (write(mStop[1], "x", 1) != 1) perror("name server stop");
        mThread.join();
    }
    // With the thread gone, queries still held get their answer before the socket closes, so a
    // waiting resolver need not sit out its time-out.
    AnswerHeld();
    for (int fd : {mSocket, mStop[0], mStop[1]})
        if (fd >= 0) close(fd);
}

bool SilentNameServer::WaitForQuery(const std::string& name) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Names stay in mAsked after their queries are answered, so a query that came before this call
    // counts too. False means a minute passed without it.
    return mQueried.wait_for(lock, std::chrono::minutes(1),
                             [&] { return std::find(mAsked.begin(), mAsked.end(), name) != mAsked.end(); });
}

void SilentNameServer::Serve() {
    std::vector<std::string> seen;
    for (;;) {
        pollfd fds[2] = {{mSocket, POLLIN, 0}, {mStop[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        char buf[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(mSocket, buf, sizeof buf, 0, (sockaddr*)&from, &fromLen);
        // Shorter packets lack a full DNS header, which QueriedName and NoSuchName rely on.
        if (n < 12) continue;
        std::string query(buf, (size_t)n);
        // The resolver asks again with the same query once it has waited its
        // time-out; from then on every query is answered.
        bool again = std::find(seen.begin(), seen.end(), query) != seen.end();
        seen.push_back(query);
        {
            // The lock ends with this block because AnswerHeld takes the same mutex and would
            // otherwise deadlock.
            std::lock_guard<std::mutex> lock(mMutex);
            mHeld.emplace_back(query, from);
            mAsked.push_back(QueriedName(query));
        }
        mQueried.notify_all();
        if (again || answered()) AnswerHeld();
    }
}

void SilentNameServer::AnswerHeld() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSocket < 0) return;
    // A query held once and then repeated is in the list twice, so both copies get a reply.
    for (const auto& held : mHeld) {
        const std::string answer = NoSuchName(held.first);
        sendto(mSocket, answer.data(), answer.size(), 0, (const sockaddr*)&held.second, sizeof held.second);
        mAnswered = true;
    }
    mHeld.clear();
}

}  // namespace net

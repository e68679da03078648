/*
 * Runs Xvfb as a child process for the object's lifetime. The constructor forks it with the write
 * end of a pipe and waits for the display number to arrive there, which becomes mName. A nonzero
 * mPid means there is a child that end() must still stop and reap, also when the constructor gave
 * up waiting.
 */
#include "virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console_support.hpp"
#include "fixtures.hpp"

namespace fixtures {

VirtualDisplay::VirtualDisplay() {
    if (Run("command -v Xvfb >/dev/null") != 0) {
        mMissing = true;
        mProblem = "Xvfb is not installed (scripts/setup.sh installs it)";
        return;
    }
    int out[2];
    if (pipe(out) != 0) {
        mProblem = "no pipe for Xvfb";
        return;
    }
    const std::string fd = std::to_string(out[1]);
    const int null = open("/dev/null", O_RDWR);
    const pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent id
        // shows that and ends the child.
        if (getppid() != parent) _exit(1);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close(out[0]);
        // Without -noreset the server starts over whenever its last client
        // leaves, and a window opened during that refuses to connect: the
        // next window would depend on timing.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(null);
    // With the parent's copy of the write end closed, read() returns 0 once the server exits, and
    // the loop below ends early instead of running to its deadline.
    close(out[1]);
    if (mPid < 0) {
        mPid = 0;
        close(out[0]);
        mProblem = "cannot start Xvfb";
        return;
    }
    // Xvfb writes its display number once it takes connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, size_t(n));
    }
    close(out[0]);
    if (number.find('\n') == std::string::npos) {
        mProblem = "Xvfb gave no display number";
        return;
    }
    mName = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() { end(); }

void VirtualDisplay::end() {
    if (!mPid) return;
    kill(mPid, SIGTERM);
    int status;
    // Up to 100 waits of 50 ms give the server about 5 seconds to leave. If it was reaped here,
    // the next waitpid returns -1 rather than 0, so no SIGKILL goes to a pid that is gone.
    for (int i = 0; i < 100 && waitpid(mPid, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(mPid, &status, WNOHANG) == 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
    }
    mPid = 0;
}

double VirtualDisplay::cpuSeconds() const {
    if (!mPid) return 0;
    const std::string stat = console::ReadText("/proc/" + std::to_string(mPid) + "/stat");
    const size_t paren = stat.rfind(')');
    unsigned long long user = 0, system = 0;
    // After the name: state and 10 fields, then user and system time.
    if (paren == std::string::npos ||
        sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    // Clock ticks to seconds: 250 ticks at 100 per second are 2.5.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace fixtures

// Runs a piece of work in a child process of its own, to measure the memory
// it takes: a process's peak only ever grows, so each case needs a fresh one.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <type_traits>

namespace fixtures {

template <typename T>
struct ChildRun {
    T value{};         // what the work answered
    double ms = -1;    // how long it took
    double peakMb = -1;  // the child's peak resident memory
    bool ok = false;   // the child handed its answer back
};

// `work` answers a value that can be copied byte by byte; it comes back
// through a pipe.
template <typename T, typename Work>
ChildRun<T> InChild(Work work) {
    static_assert(std::is_trivially_copyable<T>::value, "the answer crosses a pipe");
    ChildRun<T> run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildRun<T> mine;
        const auto start = std::chrono::steady_clock::now();
        mine.value = work();
        mine.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        _exit(write(fds[1], &mine, sizeof mine) == ssize_t(sizeof mine) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &run, sizeof run) == ssize_t(sizeof run)) run.ok = true;
    close(fds[0]);
    rusage usage{};
    int status = 0;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        run.peakMb = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
        run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        run.ok = false;
    }
    return run;
}

}  // namespace fixtures

// Runs a piece of the system in a child process and collects what it printed
// and how it ended: for the rules that end the process from inside.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testing_child {

struct Outcome {
    bool exited = false;  // ended with exit(); false for a signal
    int status = -1;      // exit status 0..255
    std::string out;      // standard output
    std::string err;      // standard error
};

inline std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fd);
    return text;
}

// body's return value becomes the exit status when it returns.
inline Outcome run_in_child(const std::function<int()> &body)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        abort();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        int status = body();
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    close(out[1]);
    close(err[1]);
    // The pipes are read one after the other: the children print little.
    Outcome o;
    o.out = slurp(out[0]);
    o.err = slurp(err[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.exited = WIFEXITED(ws);
    o.status = o.exited ? WEXITSTATUS(ws) : -1;
    return o;
}

}  // namespace testing_child

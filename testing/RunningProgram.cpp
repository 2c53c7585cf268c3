/*
 * Forks a child whose standard output and error share one pipe, and appends that pipe's bytes to
 * output_ only while a wait method calls read. End of file, marked by out_ becoming -1, is taken
 * as the program's end. end() and the destructor kill and reap a child not yet reaped, and ended_
 * prevents a second kill and wait. Line queries see only what has been read so far.
 */
#include "testing/RunningProgram.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace velmo::test {

using Clock = std::chrono::steady_clock;

RunningProgram::RunningProgram(const std::string& program, std::vector<std::string> arguments,
                               const ExecPlan::EnvironmentChanges& environment) {
    start(program, std::move(arguments), environment);
}

void RunningProgram::start(const std::string& program, std::vector<std::string> arguments,
                           const ExecPlan::EnvironmentChanges& environment) {
    int out[2];
    if (pipe(out) != 0) return;
    const ExecPlan plan(program, std::move(arguments), environment);
    pid_ = fork();
    if (pid_ == 0) {
        // Both streams go to one write end, so output and errors interleave in the order written.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        plan.exec();
    }
    // The parent must close its copy of the write end, or read would never see end of file after
    // the child exits.
    close(out[1]);
    out_ = out[0];
}

RunningProgram::~RunningProgram() { end(); }

void RunningProgram::end() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
}

bool RunningProgram::waitFor(const std::function<bool()>& condition, Seconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
        if (condition()) return true;
        // A condition that holds succeeds even after the output ended or the deadline passed.
        if (out_ < 0 || Clock::now() > deadline) return false;
        read(20);
    }
}

bool RunningProgram::waitForLineStarting(const std::string& prefix, Seconds timeout) {
    return waitFor([&] { return !lineStarting(prefix).empty(); }, timeout);
}

std::string RunningProgram::lineStarting(const std::string& prefix) const {
    const std::vector<std::string> lines = linesStarting(prefix);
    return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> RunningProgram::linesStarting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < output_.size();) {
        std::size_t end = output_.find('\n', at);
        // A last line with no '\n' yet is skipped, so a prefix never matches half a line.
        if (end == std::string::npos) break;
        if (output_.compare(at, prefix.size(), prefix) == 0) lines.push_back(output_.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

int RunningProgram::waitForExit(Seconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (out_ >= 0 && Clock::now() < deadline) read(200);
    // Output still open at the deadline means a hung program: it is killed, reaped, and -1
    // returned.
    if (out_ >= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        return -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return status;
}

void RunningProgram::signal(int number) { kill(pid_, number); }

void RunningProgram::pause() {
    kill(pid_, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid return once the child stops, not only when it exits.
    waitpid(pid_, &status, WUNTRACED);
}

void RunningProgram::resume() { kill(pid_, SIGCONT); }

void RunningProgram::read(int milliseconds) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
        output_.append(buf, std::size_t(n));
    } else {
        close(out_);
        out_ = -1;
    }
}

}  // namespace velmo::test

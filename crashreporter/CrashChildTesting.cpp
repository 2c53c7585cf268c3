/*
 * Runs test bodies in forked children and collects what they write and how they end. startChild
 * creates a pipe and forks; the child turns core dumps off, arms an alarm and runs the body on the
 * write end. finishChild then drains the read end until every write end is closed and reaps the
 * child, so each started child needs exactly one finishChild. runInChild chains the two, and
 * runProgramInChild uses it to replace the child with another program whose standard output is the
 * pipe.
 */
#include "crashreporter/CrashChildTesting.h"

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace zvcrash::testing {

// The termination signal and exit code are read only after the matching WIF check, since each
// means something only in that case.
bool ChildOutcome::signaled(int signo) const { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
bool ChildOutcome::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string ChildOutcome::describe() const {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + ", output \"" + output + "\"";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status)) + ", output \"" + output + "\"";
    // A status that is neither a signal nor an exit, such as a stopped child, is shown raw.
    return "status " + std::to_string(status);
}

// A write may take only part of the text, so the loop resumes after the written bytes. EINTR is
// retried, while any other failure or a zero-byte write ends the loop silently.
void writeText(int fd, const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

LogToOutput::LogToOutput(int fd)
    : fd_(fd) {
    velmo::addLogObserver(this);
}

LogToOutput::~LogToOutput() { velmo::removeLogObserver(this); }

void LogToOutput::logged(std::string_view line) { writeText(fd_, ("log: " + std::string(line) + ";").c_str()); }

// The setrlimit result is not checked. The loop ends at the first failing open (once the table is
// full) and never closes what it opened. O_CLOEXEC keeps these descriptors out of any program the
// process execs.
void fillDescriptorTable(unsigned long limit) {
    rlimit lowered = {limit, limit};
    setrlimit(RLIMIT_NOFILE, &lowered);
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
}

StartedChild startChild(const std::function<void(int outputFd)>& body, unsigned alarmSeconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child writes only, so it drops the read end.
        close(fds[0]);
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        alarm(alarmSeconds);
        body(fds[1]);
        // _exit skips atexit handlers and stdio flushing, so buffers copied from the parent are
        // not written a second time.
        _exit(0);
    }
    // Without closing the parent's write end, finishChild's reads would never see end of file.
    close(fds[1]);
    return {pid, fds[0]};
}

ChildOutcome finishChild(const StartedChild& child) {
    ChildOutcome outcome;
    char buffer[4096];
    // End of file comes only when every copy of the write end is closed, including copies held by
    // the child's own children. A child that hangs is ended by its alarm.
    for (;;) {
        ssize_t n = read(child.outputFd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(child.outputFd);
    while (waitpid(child.pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

ChildOutcome runInChild(const std::function<void(int outputFd)>& body, unsigned alarmSeconds) {
    return finishChild(startChild(body, alarmSeconds));
}

ChildOutcome runProgramInChild(const std::string& program, const std::vector<std::string>& arguments) {
    return runInChild([&](int out) {
        // The no-randomisation flag takes effect at the execv below, which returns only on
        // failure. That failure is reported through the pipe and ends with exit code 4.
        personality(ADDR_NO_RANDOMIZE);
        dup2(out, STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        writeText(out, "exec failed");
        _exit(4);
    });
}

}  // namespace zvcrash::testing

// Forked children that crash for real, for the crash reporter's tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Logger.h"

namespace zvcrash::testing {

struct ChildOutcome {
    int status = 0;  // as waitpid gives it
    std::string output;  // what the child wrote to the pipe it was given

    bool signaled(int signo) const;
    bool exited(int code) const;
    // "signal 11", "exit 0": for failure messages.
    std::string describe() const;
};

// Runs body in a forked child with core dumps off and an alarm, so that a hang ends as SIGALRM.
// body writes what the parent should see to the descriptor it is given; a body that returns
// makes the child exit with status 0.
ChildOutcome runInChild(const std::function<void(int outputFd)>& body, unsigned alarmSeconds = 20);

// A child started as runInChild starts one, not yet waited for: many may run at once.
struct StartedChild {
    pid_t pid = -1;
    int outputFd = -1;
};
StartedChild startChild(const std::function<void(int outputFd)>& body, unsigned alarmSeconds = 20);
// Reads what the child writes until it closes its end, then waits for it.
ChildOutcome finishChild(const StartedChild& child);

// Runs the program with its arguments in a child as runInChild does, its standard output going to
// the outcome's output, at the addresses a debugger runs it at (no randomisation), so that the
// two can be compared address for address.
ChildOutcome runProgramInChild(const std::string& program, const std::vector<std::string>& arguments);

// Writes text to fd with write(2) alone (no stdio), for use inside signal handlers.
void writeText(int fd, const char* text);

// While it lives, writes every log line to fd as "log: LINE;", for the parent of a child to see.
class LogToOutput : public velmo::LogObserver {
public:
    explicit LogToOutput(int fd);
    ~LogToOutput() override;
    void logged(std::string_view line) override;

private:
    int fd_;
};

// Lowers the limit of open descriptors to limit and opens /dev/null until no descriptor is left,
// as a leak does.
void fillDescriptorTable(unsigned long limit);

}  // namespace zvcrash::testing

// Child processes of the app's supervisors, on QProcess.
#pragma once

#include <QProcess>
#include <QString>
#include <functional>
#include <optional>

namespace fennowl::app {

// Makes the child of `process` start with SIGTERM and SIGINT at their default
// action and unblocked (the app blocks SIGTERM for its own handler, and a
// blocked or ignored signal survives exec), and end with SIGTERM when the
// thread that launched it ends (PR_SET_PDEATHSIG): launch from the main
// thread, which lives as long as the app.
void prepareChild(QProcess& process);

// The environment a child of the app starts from: the app's without its
// secrets (the shared rule), whatever the process's own holds.
QProcessEnvironment childProcessEnvironment();

// The termination status of a finished process: the exit code of a normal
// exit, the signal number of a killed one.
int terminationStatus(const QProcess& process);

// Sends SIGTERM to a running process and, when it still runs `killAfterMs`
// later, calls `beforeKill` and sends SIGKILL. The QProcess is kept alive
// until the child has ended (its destructor would kill the child and wait),
// then deleted; from here on the caller must not use it (disconnect your own
// slots first; QObject::destroyed tells when it is gone). A process that is
// not running is deleted at once (later, from the event loop).
void terminateAndRelease(QProcess* process, int killAfterMs, std::function<void()> beforeKill = {});

// Ends, on the calling (main) thread, every child released by
// terminateAndRelease that still runs: each gets what is left of its time
// after SIGTERM, then SIGKILL, and is reaped; every released handle is
// deleted. For an owner's end: once the event loop has stopped (the app
// quits), no timer would send the SIGKILL, and a child that ignores SIGTERM
// would run on for good.
void endReleasedChildren();

// The system's description of a launch failure, e.g. "No such file or
// directory" for a missing program.
QString launchErrorText(const QProcess& process);

// Prepares (prepareChild) and starts `process`, waiting for the launch;
// `onFinished` runs in `context`'s thread when the child ends, as long as the
// QProcess exists. On a failed launch the process is disconnected from
// `context`, deleted later, and the system's description is returned.
std::optional<QString> launchChild(QProcess* process, QObject* context, std::function<void(QProcess*)> onFinished);

}  // namespace fennowl::app

#include "core/GatThread.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <vector>

#include "core/JoinerCommand.h"
#include "core/Naming.h"
#include "flv/Binder.h"

extern char** environ;

namespace merge {

namespace {

constexpr unsigned long kPollMs = 100;

// Starts program with arguments, no shell in between; its output goes nowhere, as nobody reads it.
// It runs in a process group of its own, so that a Ctrl-C typed at a terminal reaches the program
// that decides, and not the joiner directly.
pid_t spawnHidden(const QString& program, const QStringList& arguments, int* error) {
    std::vector<QByteArray> encoded;
    encoded.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) encoded.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& bytes : encoded) argv.push_back(bytes.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    *error = failed;
    return failed ? 0 : pid;
}

}  // namespace

GatFlv::GatFlv(const QString& sFtmpath, const QString& sFileName, int _FCount, const Files& files,
               const QString& joiner, const std::atomic<bool>& isClosing,
               std::function<void(GatFlv*)> aOnTerminate, QObject* parent)
    : QThread(parent),
      Ftmpath(sFtmpath),
      FFileName(sFileName),
      FCount(_FCount),
      files_(files),
      joiner_(joiner),
      isClosing_(isClosing) {
    // Connected before the start, so an at-once end still reaches the handler; queued, so the
    // handler runs only after the creator has returned.
    connect(
        this, &QThread::finished, this,
        [this, onTerminate = std::move(aOnTerminate)] {
            wait();
            if (onTerminate) onTerminate(this);
            deleteLater();
        },
        Qt::QueuedConnection);
    start();
}

GatFlv::~GatFlv() {
    abort_ = true;
    wait();
}

void GatFlv::terminateJoiner() {
    std::lock_guard lock(mutex_);
    killAsked_ = true;
    if (child_ > 0) ::kill(child_, SIGKILL);
}

bool GatFlv::reaped(int* status) {
    std::lock_guard lock(mutex_);
    pid_t r;
    do r = ::waitpid(child_, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    // r < 0: the child is gone without a status for us; treat it as a failed join.
    if (r < 0) *status = -1;
    child_ = 0;
    return true;
}

void GatFlv::fail(JoinFailure::Kind kind, int code) {
    failure_ = JoinFailure{kind, code};
    outcome_ = Outcome::Failed;
}

void GatFlv::removeWork() {
    QFile::remove(files_.work + QStringLiteral(".$$$"));
    QFile::remove(files_.work);
}

bool GatFlv::takeFinalName() {
    QString target = files_.finalStem + QStringLiteral(".flv");
    for (int n = files_.number + 1;; ++n) {
        if (kdl::renameNoReplace(files_.work, target)) {
            joined_ = target;
            return true;
        }
        // A file of that name appeared during the join: the next number, never a replacement.
        if (errno != EEXIST || n > 10000) {
            fail(JoinFailure::NotRenamed, errno);
            return false;
        }
        target = kdl::numberedName(Ftmpath + FFileName, n, QStringLiteral(".flv"));
    }
}

void GatFlv::Execute() {
    if (stopAsked()) {
        outcome_ = Outcome::Closed;
        removeWork();
        return;
    }
    int error = 0;
    const pid_t pid = spawnHidden(joiner_, joinerArguments(files_.work, files_.segments), &error);
    if (pid == 0) {
        failure_ = JoinFailure{JoinFailure::NotStarted, error};
        outcome_ = Outcome::NotStarted;
        removeWork();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        child_ = pid;
        // Asked to end while it was being started (it may already be running): carried out now.
        if (killAsked_) ::kill(child_, SIGKILL);
    }

    int status = 0;
    while (!reaped(&status)) {
        if (stopAsked()) {
            // Ending: the joiner goes with us, and the segments stay.
            std::lock_guard lock(mutex_);
            ::kill(child_, SIGKILL);
            while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            child_ = 0;
            outcome_ = Outcome::Closed;
            removeWork();
            return;
        }
        QThread::msleep(kPollMs);
    }
    if (stopAsked()) {
        outcome_ = Outcome::Closed;
        removeWork();
        return;
    }
    // Only a clean exit 0 with the work file gone means every segment is in the output.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (status >= 0 && WIFSIGNALED(status))
            fail(JoinFailure::JoinerSignal, WTERMSIG(status));
        else if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == flv::kExitDiskFull)
            fail(JoinFailure::DiskFull, 0);
        else
            fail(JoinFailure::JoinerExit, status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        removeWork();
        return;
    }
    // The work name was created empty before the start: a joiner that wrote nothing joined
    // nothing.
    if (QFileInfo::exists(files_.work + QStringLiteral(".$$$")) ||
        QFileInfo(files_.work).size() == 0) {
        fail(JoinFailure::Incomplete, 0);
        removeWork();
        return;
    }
    // The joiner wrote the output under the work name (perhaps as a new file): what it is goes
    // on it now, before the rename makes it a saved file.
    core::Provenance provenance = files_.provenance;
    provenance.size = QFileInfo(files_.work).size();
    writeProvenance(files_.work, provenance);
    if (!takeFinalName()) {
        removeWork();
        return;
    }
    for (const QString& segment : files_.segments) QFile::remove(segment);
    outcome_ = Outcome::Joined;
}

}  // namespace merge

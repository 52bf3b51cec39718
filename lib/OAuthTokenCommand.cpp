#include "OAuthTokenCommand.h"

#include "OAuthFailure.h"
#include "SecretMask.h"
#include "TarnlinkUtil_p.h"

#include <Text.h>

#include <QDeadlineTimer>
#include <QProcess>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using TarnlinkUtil::bundleText;

namespace {

const QString Prefix = QStringLiteral("OAuthToken OAuthTokenCommand::token() -> ");

// Time between two reads of the program's output while it runs.
constexpr int ReadIntervalMs = 200;
// A shorter first line is a word of an error message rather than a token.
constexpr int ShortestToken = 16;

void keepBounded(QByteArray& kept, const QByteArray& more)
{
    kept += more.left(OAuthTokenCommand::MaximumOutputSize - kept.size());
}

// In the child, between fork and exec: only async-signal-safe calls. The
// service blocks the signals it reads through a descriptor and may ignore
// SIGPIPE; a blocked or ignored signal stays so across exec, so that the
// helper could not be ended by SIGTERM, nor see a closed pipe.
void prepareChild()
{
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    }
}

// Ends what is left of the command's process group: its children, a
// helper's background job. The group outlives its leader while a member
// lives, and its number is not given to another process or group meanwhile.
void endGroup(qint64 leader)
{
    if (leader > 0)
        ::kill(-static_cast<pid_t>(leader), SIGKILL);
}

} // namespace

OAuthTokenCommand::OAuthTokenCommand(const QStringList& command)
    : m_command(command)
{
    if (m_command.isEmpty() || m_command.first().isEmpty())
        throw OAuthFailure(QStringLiteral("OAuthTokenCommand::OAuthTokenCommand(const QStringList&) -> "),
                           bundleText("OAuthCommandEmpty"));
}

OAuthTokenCommand::~OAuthTokenCommand() = default;

void OAuthTokenCommand::setTimeout(int milliseconds)
{
    m_timeoutMs = milliseconds > 0 ? milliseconds : DefaultTimeoutMs;
}

OAuthToken OAuthTokenCommand::token(const StopRequested& stopRequested)
{
    const QString name = program();
    if (stopRequested && stopRequested())
        throw OAuthFailure::stoppedBy(Prefix, bundleText("OAuthCommandStopped").arg(name));
    ++m_runCount;
    QProcess process;
    process.setProgram(name);
    process.setArguments(m_command.mid(1));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier(prepareChild);

    const QDeadlineTimer deadline(m_timeoutMs);
    process.start();
    if (!process.waitForStarted(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1))))
        throw OAuthFailure(Prefix, bundleText("OAuthCommandNotStarted").arg(name, process.errorString()));
    const qint64 leader = process.processId();
    const auto killNow = [&process, leader] {
        endGroup(leader);
        process.kill();
        process.waitForFinished(5000);
    };

    QByteArray out;
    QByteArray err;
    while (process.state() != QProcess::NotRunning) {
        if (stopRequested && stopRequested()) {
            killNow();
            throw OAuthFailure::stoppedBy(Prefix, bundleText("OAuthCommandStopped").arg(name));
        }
        if (deadline.hasExpired()) {
            killNow();
            throw OAuthFailure(Prefix,
                               bundleText("OAuthCommandTimedOut").arg(name, QString::number(m_timeoutMs / 1000.0)));
        }
        process.waitForFinished(static_cast<int>(qMin<qint64>(deadline.remainingTime(), ReadIntervalMs)));
        keepBounded(out, process.readAllStandardOutput());
        keepBounded(err, process.readAllStandardError());
    }
    endGroup(leader);
    keepBounded(out, process.readAllStandardOutput());
    keepBounded(err, process.readAllStandardError());

    const QString firstLine = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
    // Standard error may quote a token that standard output printed.
    SecretMask secrets;
    if (firstLine.size() >= ShortestToken)
        secrets.add(firstLine);
    // Hidden before the cut, so that a token straddling it shows in no part.
    const QString errorText = err.trimmed().isEmpty() ? bundleText("OAuthCommandNoError")
                                                      : Text::oneLine(secrets.apply(QString::fromUtf8(err)));
    if (process.exitStatus() != QProcess::NormalExit)
        throw OAuthFailure(Prefix, bundleText("OAuthCommandCrashed").arg(name, errorText));
    if (process.exitCode() != 0)
        throw OAuthFailure(Prefix,
                           bundleText("OAuthCommandFailed").arg(name, QString::number(process.exitCode()), errorText));
    if (firstLine.isEmpty())
        throw OAuthFailure(Prefix, bundleText("OAuthCommandNoToken").arg(name, QStringLiteral("0"), errorText));
    return OAuthToken(firstLine, -1);
}

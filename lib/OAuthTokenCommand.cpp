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

OAuthToken OAuthTokenCommand::token()
{
    ++m_runCount;
    const QString name = program();
    QProcess process;
    process.setProgram(name);
    process.setArguments(m_command.mid(1));
    process.setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that the time limit ends what it started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });

    const QDeadlineTimer deadline(m_timeoutMs);
    process.start();
    if (!process.waitForStarted(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1))))
        throw OAuthFailure(Prefix, bundleText("OAuthCommandNotStarted").arg(name, process.errorString()));

    QByteArray out;
    QByteArray err;
    while (process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
            process.kill();
            process.waitForFinished(5000);
            throw OAuthFailure(Prefix,
                               bundleText("OAuthCommandTimedOut").arg(name, QString::number(m_timeoutMs / 1000.0)));
        }
        process.waitForFinished(static_cast<int>(qMin<qint64>(deadline.remainingTime(), ReadIntervalMs)));
        keepBounded(out, process.readAllStandardOutput());
        keepBounded(err, process.readAllStandardError());
    }
    keepBounded(out, process.readAllStandardOutput());
    keepBounded(err, process.readAllStandardError());

    const QString firstLine = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
    // Standard error may quote a token that standard output printed.
    SecretMask secrets;
    if (firstLine.size() >= ShortestToken)
        secrets.add(firstLine);
    const QString errorText = err.trimmed().isEmpty() ? bundleText("OAuthCommandNoError")
                                                      : secrets.apply(Text::oneLine(QString::fromUtf8(err)));
    if (process.exitStatus() != QProcess::NormalExit)
        throw OAuthFailure(Prefix, bundleText("OAuthCommandCrashed").arg(name, errorText));
    if (process.exitCode() != 0)
        throw OAuthFailure(Prefix,
                           bundleText("OAuthCommandFailed").arg(name, QString::number(process.exitCode()), errorText));
    if (firstLine.isEmpty())
        throw OAuthFailure(Prefix, bundleText("OAuthCommandNoToken").arg(name, QStringLiteral("0"), errorText));
    return OAuthToken(firstLine, -1);
}

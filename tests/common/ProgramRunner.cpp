/*
 * Runs the program at QUILLPOST_BIN under a chosen environment and accumulates its standard output
 * and error in m_out and m_err. run() does start() then finish() in one call. Between those two
 * calls, waitForOutput(), waitForError() and sendSignal() act on the running program. dropRoot()
 * takes effect only if called before start(). The destructor kills a program still running.
 */
#include "ProgramRunner.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>

#include <grp.h>
#include <unistd.h>

QProcessEnvironment ProgramRunner::environment(const QString& lang)
{
    // LC_ALL and LANGUAGE are removed so that only LANG names the language the program sees.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LANG"), lang);
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LANGUAGE"));
    return environment;
}

ProgramRunner::Result ProgramRunner::run(const QStringList& arguments, const QProcessEnvironment& environment,
                                         int timeoutMs)
{
    ProgramRunner runner(environment);
    // A program that fails to start yields a default-constructed Result.
    if (!runner.start(arguments))
        return {};
    return runner.finish(timeoutMs);
}

ProgramRunner::ProgramRunner(const QProcessEnvironment& environment)
{
    m_process.setProcessEnvironment(environment);
}

ProgramRunner::~ProgramRunner()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void ProgramRunner::dropRoot()
{
    if (::geteuid() != 0)
        return;
    // The modifier runs in the child before the program is executed. Groups and gid are dropped
    // before the uid, since after setresuid the child could no longer change them. If any step
    // fails, the child exits with 127 instead of running as root.
    m_process.setChildProcessModifier([] {
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(127);
    });
}

bool ProgramRunner::start(const QStringList& arguments)
{
    m_process.start(QStringLiteral(QUILLPOST_BIN), arguments);
    return m_process.waitForStarted(10000);
}

void ProgramRunner::readAvailable()
{
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
}

bool ProgramRunner::waitForOutput(const QString& text, int timeoutMs)
{
    return waitFor(m_out, text, timeoutMs);
}

bool ProgramRunner::waitForError(const QString& text, int timeoutMs)
{
    return waitFor(m_err, text, timeoutMs);
}

bool ProgramRunner::waitFor(const QByteArray& stream, const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    const QByteArray wanted = text.toUtf8();
    for (;;) {
        // Output is drained before each check, so text that arrived just as the program ended is
        // still seen.
        readAvailable();
        if (stream.contains(wanted))
            return true;
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(50);
    }
}

bool ProgramRunner::sendSignal(int signalNumber)
{
    // Once the program has ended its pid reads 0, and kill(0, ...) would
    // signal every process of the test's own process group.
    const qint64 pid = m_process.processId();
    if (pid <= 0 || m_process.state() != QProcess::Running)
        return false;
    return ::kill(static_cast<pid_t>(pid), signalNumber) == 0;
}

ProgramRunner::Result ProgramRunner::finish(int timeoutMs)
{
    Result result;
    result.finished = m_process.waitForFinished(timeoutMs);
    // A program past the timeout is killed, and the output it wrote until then is still returned.
    if (!result.finished) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    readAvailable();
    result.exitCode = m_process.exitCode();
    result.exitStatus = m_process.exitStatus();
    result.out = QString::fromUtf8(m_out);
    result.err = QString::fromUtf8(m_err);
    return result;
}

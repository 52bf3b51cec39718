#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs the real quillpost program as a separate process.
class ProgramRunner
{
public:
    struct Result {
        bool finished = false; // false: still running at the deadline (killed)
        int exitCode = -1;
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;
        QString out;
        QString err;
    };

    // The environment of the tests' processes, with the given LANG.
    static QProcessEnvironment environment(const QString& lang = QStringLiteral("en_US.UTF-8"));

    // Runs the program to its end (killed after timeoutMs).
    static Result run(const QStringList& arguments,
                      const QProcessEnvironment& environment = ProgramRunner::environment(), int timeoutMs = 60000);

    explicit ProgramRunner(const QProcessEnvironment& environment = ProgramRunner::environment());
    ~ProgramRunner();

    // Runs the program as "nobody" when the test runs as root, whom no
    // permission stops; call before start().
    void dropRoot();

    // Starts the program and leaves it running.
    bool start(const QStringList& arguments);
    // Waits until standard output holds the text (everything read so far is kept).
    bool waitForOutput(const QString& text, int timeoutMs = 30000);
    // Same on standard error.
    bool waitForError(const QString& text, int timeoutMs = 30000);
    // Signals the running program; false when it is not running (nothing sent).
    bool sendSignal(int signalNumber);
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // Waits for the end of the program (killed after timeoutMs).
    Result finish(int timeoutMs = 30000);
    qint64 pid() const { return m_process.processId(); }
    QString out() const { return QString::fromUtf8(m_out); }
    QString err() const { return QString::fromUtf8(m_err); }

private:
    void readAvailable();
    // Waits until stream (m_out or m_err, read as it comes) holds the text.
    bool waitFor(const QByteArray& stream, const QString& text, int timeoutMs);

    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

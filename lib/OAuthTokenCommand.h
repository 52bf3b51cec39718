#pragma once

#include "OAuthTokenSource.h"
#include "tarnlink_export.h"

#include <QString>
#include <QStringList>

#include <atomic>

// Access tokens printed by a program, for the token helpers administrators
// already use: the first line of its standard output is the token. The
// program runs without a shell (its arguments reach it as they are), with
// standard input on /dev/null, no signal blocked or ignored whatever the
// service blocks, in a process group of its own that is killed whole once
// it ends, runs past the time limit or the caller stops: nothing it started
// outlives it. Every token() runs it again: its token lives as long as the
// session that asked for it, and the lifetime of the token is not known.
//
// One object serves any number of threads; each run is independent.
class TARNLINK_EXPORT OAuthTokenCommand : public OAuthTokenSource
{
public:
    static constexpr int DefaultTimeoutMs = 60000;
    // What is kept of each output stream; the rest is read and dropped.
    static constexpr int MaximumOutputSize = 64 * 1024;

    // The program, then its arguments. Throws OAuthFailure when empty.
    explicit OAuthTokenCommand(const QStringList& command);
    ~OAuthTokenCommand() override;

    QStringList command() const { return m_command; }
    QString program() const { return m_command.first(); }
    // 0 or less keeps the default.
    void setTimeout(int milliseconds);
    int timeoutMs() const { return m_timeoutMs; }

    Grant grant() const override { return Command; }
    // Runs the program. Throws OAuthFailure naming the program (not its
    // arguments, which may hold credentials) when it cannot start, runs past
    // the limit, is stopped, ends on a signal or with a non-zero status, or
    // prints an empty first line; the last two quote its exit status and its
    // standard error (on one line, the token hidden, cut to a few hundred
    // characters).
    OAuthToken token(const StopRequested& stopRequested) override;
    using OAuthTokenSource::token;
    // Nothing is cached: the next token() runs the program anyway.
    void invalidate(const QString&) override { }
    int requestCount() const override { return m_runCount.load(); }

private:
    QStringList m_command;
    int m_timeoutMs = DefaultTimeoutMs;
    std::atomic<int> m_runCount{0};
};

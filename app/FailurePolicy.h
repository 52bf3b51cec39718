#pragma once

#include <QString>
#include <QtGlobal>

class SmtpFailure;

// What the outcome of one message's transfer means for its file and for the
// cycle, decided in one place, as Postfix's SMTP client decides in
// smtp_trouble.c; the callers only carry the verdict out. A pure function of
// what happened and of the state given: no clock, no file, no server.
//
// The rules, reply by reply (RFC 5321 section 4.2.1 for the classes, RFC
// 3463 for the enhanced codes); the first that fits decides. What happened:
// what becomes of the file; what becomes of the cycle.
//
// 1. Accepted: sent, its lifetime mark cleared; the cycle goes on, the run
//    of refusals ends.
// 2. 421, at any step: kept, its lifetime untouched; the relay limits the
//    pace.
// 3. A 4xx whose text speaks of a rate, a limit, too many, throttling or
//    slowing down: kept (refused for now at MAIL, RCPT, DATA or after the
//    data); the relay limits the pace.
// 4. A 4xx with 4.3.2 before the data, or with 4.7.x to the greeting, EHLO,
//    MAIL, a RCPT or DATA: kept (refused for now at MAIL, RCPT or DATA); the
//    relay limits the pace.
// 5. Any other failure of the connection, TLS or the login (none, no reply,
//    a drop, 530): kept, its lifetime untouched; the session failed.
// 6. Any other 4xx to MAIL, a RCPT or DATA, and any other 4xx after the
//    data: refused for now; the cycle goes on, unless it is the third
//    refusal for now in a row: the relay limits the pace.
// 7. A 5xx to MAIL, a RCPT, DATA or after the data, or an envelope the
//    server cannot take: refused for good, moved with a note to failedDir,
//    or kept without it; the cycle goes on, the run of refusals ends.
//
// Refused for now: without maxRetryHours the file is kept, for ever. With
// it, a file without a mark of its first refusal gets one (now); a mark
// later than now (the clock was set back) is damaged and replaced by now; a
// mark maxRetryHours old or more expires the message: moved to failedDir
// with a note that says so, or, without failedDir, kept with a line that
// says it expired. A file refused for now goes to the back of the next
// cycle's order, behind the files that were not.
namespace FailurePolicy {

// What becomes of the file.
enum class File {
    Sent,   // accepted: deleted when so configured
    Keep,   // stays in the source directory for the next cycle
    Move,   // refused for good: moved to failedDir with a note
    Expire, // refused for now past its lifetime: moved to failedDir with a note that says so
};

// What becomes of the cycle's sending.
enum class Cycle {
    GoOn,
    SessionFailed, // no later message could go through this session now
    Throttled,     // the relay limits the pace
};

// Why a message was not accepted, for the counts.
enum class Reason {
    None,
    Refused,    // refused for good, or refused for now past its lifetime
    Deferred,   // refused for now
    Session,    // the session failed at it
    Unreadable, // the file, or a message in it, could not be read: the server was not asked
};

// What to do with the mark of the message's first refusal for now.
enum class Mark {
    Leave,
    Start,   // write now as the first refusal
    Replace, // the mark is damaged (later than now): write now instead
    Clear,   // the message went, or was given up
};

// The message's lifetime as its file keeps it.
struct Lifetime {
    // Seconds since the epoch of its first refusal for now; 0 without a
    // mark; -1 when its file system cannot keep one.
    qint64 firstFailure = 0;
    // Seconds since the epoch.
    qint64 now = 0;
    // 0: no lifetime.
    int maxRetryHours = 0;
    bool failedDir = false;
};

struct Verdict {
    File file = File::Keep;
    Cycle cycle = Cycle::GoOn;
    Reason reason = Reason::None;
    Mark mark = Mark::Leave;
    // Refused for now: it goes to the back of the next cycle's order.
    bool refusedForNow = false;
    // Kept past its lifetime, for want of failedDir: a line says it expired.
    bool expired = false;
    // The cycle's refusals for now in a row, this one counted.
    int refusalsInARow = 0;
    // Why the cycle stops, for its line: the reply, or libcurl's account,
    // or the run of refusals.
    QString stopReason;
};

// Refusals for now of messages in a row, in one cycle, that count as the
// relay limiting the pace whatever they say.
constexpr int RefusalsInARow = 3;

// The verdict on one message: failure is null when the server accepted it.
// refusalsInARow: the cycle's refusals for now in a row before this one. A
// transfer stopped by a signal (SmtpFailure::Stopped) is not a failure: it
// is not judged.
Verdict judge(const SmtpFailure* failure, const Lifetime& lifetime, int refusalsInARow);

// Whether a refusal says that the relay limits the pace.
bool saysLimiting(const SmtpFailure& failure);

} // namespace FailurePolicy

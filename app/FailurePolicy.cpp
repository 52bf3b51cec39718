#include "FailurePolicy.h"

#include "BundleText.h"

#include <SmtpFailure.h>

#include <QRegularExpression>

namespace {

// The enhanced status code at the start of a reply's text (RFC 3463
// section 2), as class.subject.detail; all 0 when there is none.
struct Enhanced {
    int klass = 0;
    int subject = 0;
    int detail = 0;
};

Enhanced enhancedCode(const QString& text)
{
    static const QRegularExpression code(QStringLiteral(R"(^\s*([245])\.(\d{1,3})\.(\d{1,3})\b)"));
    const QRegularExpressionMatch match = code.match(text);
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()};
}

bool isTemporary(const SmtpFailure& failure)
{
    return failure.replyCode() >= 400 && failure.replyCode() < 500;
}

bool speaksOfLimits(const QString& text)
{
    static const QRegularExpression words(QStringLiteral(R"(\b(rates?|too many|limit\w*|throttl\w*|slow down)\b)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return words.match(text).hasMatch();
}

// The file of a message refused for now, within or past its lifetime.
void deferOrExpire(const FailurePolicy::Lifetime& lifetime, FailurePolicy::Verdict& verdict)
{
    using namespace FailurePolicy;
    verdict.reason = Reason::Deferred;
    verdict.refusedForNow = true;
    // Without a lifetime, or where the file cannot keep one, it is kept:
    // never given up, never lost.
    if (lifetime.maxRetryHours <= 0 || lifetime.firstFailure < 0)
        return;
    if (lifetime.firstFailure == 0) {
        verdict.mark = Mark::Start;
        return;
    }
    // A mark from the future says nothing true of the message: the clock
    // was set back, or the mark was written by hand. It starts again now
    // rather than hold the message for longer than its lifetime, or give it
    // up at once.
    if (lifetime.firstFailure > lifetime.now) {
        verdict.mark = Mark::Replace;
        return;
    }
    if (lifetime.now - lifetime.firstFailure < qint64(lifetime.maxRetryHours) * 3600)
        return;
    verdict.reason = Reason::Refused;
    if (lifetime.failedDir) {
        verdict.file = File::Expire;
        verdict.mark = Mark::Clear;
        verdict.refusedForNow = false;
    } else {
        verdict.expired = true;
    }
}

} // namespace

bool FailurePolicy::saysLimiting(const SmtpFailure& failure)
{
    // RFC 5321 section 3.8: the server closes the channel.
    if (failure.replyCode() == 421)
        return true;
    if (!isTemporary(failure))
        return false;
    if (speaksOfLimits(failure.replyText()))
        return true;
    const Enhanced status = enhancedCode(failure.replyText());
    if (status.klass != 4)
        return false;
    const SmtpFailure::Phase phase = failure.phase();
    // After the data, a code speaks of this message: a content filter's
    // 4.7.1 holds it alone.
    if (phase == SmtpFailure::AfterData)
        return false;
    // 4.3.2: the system is not accepting messages now.
    if (status.subject == 3 && status.detail == 2)
        return true;
    // 4.7.x, a policy (rate limits, greylisting), except to STARTTLS or AUTH,
    // where it says that TLS or the login failed for now (RFC 3207, RFC
    // 4954).
    return status.subject == 7 && phase != SmtpFailure::Tls && phase != SmtpFailure::Login;
}

FailurePolicy::Verdict FailurePolicy::judge(const SmtpFailure* failure, const Lifetime& lifetime, int refusalsInARow)
{
    Verdict verdict;
    verdict.refusalsInARow = refusalsInARow;
    if (!failure) {
        verdict.file = File::Sent;
        verdict.mark = Mark::Clear;
        verdict.refusalsInARow = 0;
        return verdict;
    }
    const bool permanent = failure->isPermanent();
    const bool ofTheMessage = !failure->endsSession();
    if (ofTheMessage && permanent) {
        // RFC 5321 section 4.2.1: the same message would only be refused
        // again; kept for want of a place to put it.
        verdict.reason = Reason::Refused;
        verdict.refusalsInARow = 0;
        if (lifetime.failedDir) {
            verdict.file = File::Move;
            verdict.mark = Mark::Clear;
        }
        return verdict;
    }
    if (ofTheMessage) {
        deferOrExpire(lifetime, verdict);
        verdict.refusalsInARow = refusalsInARow + 1;
    } else {
        // The session's failure says nothing of the message: its lifetime
        // neither starts nor ends.
        verdict.reason = Reason::Session;
    }
    if (saysLimiting(*failure)) {
        verdict.cycle = Cycle::Throttled;
        verdict.stopReason = failure->reason();
    } else if (!ofTheMessage) {
        // The other files would fail the same way: they wait for the next
        // cycle.
        verdict.cycle = Cycle::SessionFailed;
        verdict.stopReason = failure->reason();
    } else if (verdict.refusalsInARow >= RefusalsInARow) {
        verdict.cycle = Cycle::Throttled;
        verdict.stopReason =
            bundleText("RefusalsInARow").arg(QString::number(verdict.refusalsInARow), failure->reason());
    }
    return verdict;
}

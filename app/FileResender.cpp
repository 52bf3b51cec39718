#include "FileResender.h"

#include "BundleText.h"
#include "FileClaim.h"
#include "RefusalHint.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <FileHelper.h>
#include <SmtpFailure.h>
#include <SmtpSession.h>

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>

namespace {

// Fixed texts that tests, scripts and reports read at the start of lines:
// they name the class that once did this work, and stay as they are
// whatever the classes are called.
const QLatin1String CycleTracePrefix("void EmailResender::onTimeout() -> ");
const QLatin1String
    ResendTracePrefix("void EmailResender::resend(GMimeMessage*, const SmtpConfig&, RecipientsMap&) -> ");

} // namespace

FileResender::FileResender(SmtpSession& session, TokenLogin& login, const ResentConfig& config, Trace& trace,
                           std::function<qint64()> now)
    : m_session(session)
    , m_config(config)
    , m_trace(trace)
    , m_addressing(config.addressing())
    , m_envelope(config.envelope())
    // The badges show the message's date in the system's locale.
    , m_rewrite(m_addressing, messageIdDomain(session), QLocale::system())
    , m_login(login)
    , m_now(now ? std::move(now) : [] { return QDateTime::currentSecsSinceEpoch(); })
{
    m_rewrite.setFromRewrite(config.fromRewrite());
}

FileResender::~FileResender() = default;

QString FileResender::messageIdDomain(const SmtpSession& session)
{
    // The name the server is told in EHLO, when it is a domain name rather
    // than an address literal.
    const QString ehlo = session.ehloNameInUse();
    if (!ehlo.isEmpty() && !ehlo.startsWith(QLatin1Char('[')))
        return ehlo;
    static const QString domain = [] {
        const QString host = QSysInfo::machineHostName();
        return host.isEmpty() ? QStringLiteral("localhost") : host;
    }();
    return domain;
}

FileResender::Result FileResender::resendFile(const QByteArray& path)
{
    Result result;
    // Locked from here until the file is deleted or has failed: no other
    // instance sends it meanwhile.
    FileClaim claim(path);
    m_current = claim.displayPath();
    result.path = path;
    result.file = m_current;
    try {
        switch (claim.claim()) {
        case FileClaim::State::Claimed:
            break;
        case FileClaim::State::Busy:
            return result;
        case FileClaim::State::Gone:
            // Already sent and deleted, or taken away: nothing to count.
            result.outcome = Outcome::Gone;
            return result;
        }
        // Its producer may still be writing it: left for a later cycle.
        if (m_config.minFileAge() > 0) {
            const qint64 wait = m_config.minFileAge() - claim.secondsSinceModified();
            if (wait > 0) {
                m_youngestWait = m_youngestWait < 0 ? wait : qMin(m_youngestWait, wait);
                return result;
            }
        }
        QByteArray bytes;
        if (!claim.read(bytes))
            return result;
        if (m_mayGo && !m_mayGo()) {
            result.outcome = Outcome::Untried;
            return result;
        }
        resend(bytes);
    } catch (SmtpFailure& e) {
        // A signal abandoned the transfer before the end of the message data:
        // the server accepted nothing and said nothing against the message,
        // which stays as it was, for the next cycle.
        if (e.scope() == SmtpFailure::Stopped) {
            result.outcome = Outcome::Untried;
            return result;
        }
        m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(m_current, e.detail() + RefusalHint::of(e)));
        result.outcome = Outcome::Kept;
        result.failure = e;
        conclude(claim, &e, result);
        return result;
    } catch (Exception& e) {
        m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(m_current, e.detail()));
        result.outcome = Outcome::Kept;
        result.reason = Reason::Unreadable;
        return result;
    }
    result.outcome = Outcome::Sent;
    conclude(claim, nullptr, result);
    return result;
}

void FileResender::conclude(FileClaim& claim, const SmtpFailure* failure, Result& result)
{
    using namespace FailurePolicy;
    Lifetime lifetime;
    lifetime.now = m_now();
    lifetime.maxRetryHours = m_config.maxRetryHours();
    lifetime.failedDir = m_config.refusedDir() != nullptr;
    int markError = 0;
    if (failure && lifetime.maxRetryHours > 0) {
        lifetime.firstFailure = claim.firstFailure();
        markError = lifetime.firstFailure < 0 ? errno : 0;
    }
    Verdict verdict;
    if (m_judge) {
        verdict = m_judge(failure, lifetime);
    } else {
        verdict = judge(failure, lifetime, m_refusalsInARow);
        m_refusalsInARow = verdict.refusalsInARow;
    }
    result.reason = verdict.reason;
    result.refusedForNow = verdict.refusedForNow;
    result.expired = verdict.expired || verdict.file == File::Expire;

    switch (verdict.mark) {
    case Mark::Leave:
        // Kept without a lifetime rather than given up or lost.
        if (verdict.refusedForNow && lifetime.maxRetryHours > 0 && lifetime.firstFailure < 0)
            result.lifetimeError = markError;
        break;
    case Mark::Start:
    case Mark::Replace:
        if (claim.setFirstFailure(lifetime.now) != 0)
            result.lifetimeError = errno;
        break;
    case Mark::Clear:
        // Sent and kept, or moved: refused again some day, or moved back into
        // the source, it starts a lifetime of its own.
        if (verdict.file != File::Sent || !m_config.deletAfterSending())
            claim.clearFirstFailure();
        break;
    }

    const QString hours = QString::number(lifetime.maxRetryHours);
    const auto since = [&lifetime] {
        return QDateTime::fromSecsSinceEpoch(lifetime.firstFailure).toString(Qt::RFC2822Date);
    };
    switch (verdict.file) {
    case File::Sent:
        if (!m_config.deletAfterSending())
            break;
        try {
            // Written to while it was sent: what went out was not all of it.
            if (claim.remove() == FileClaim::Removal::Changed)
                m_trace.err(bundleText("FileChangedWhileSent"), 1, {m_current});
        } catch (Exception& e) {
            m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(m_current, e.detail()));
        }
        break;
    case File::Keep:
        if (verdict.expired)
            m_trace.err(bundleText("MessageExpired"), 3, {m_current, hours, since()});
        break;
    case File::Move:
        result.moved = moveRefused(claim, *failure);
        break;
    case File::Expire:
        result.moved = moveRefused(
            claim, *failure,
            QStringLiteral("First-Attempt: %1\nLast-Attempt: %2\nExpired: %3 hour(s)\n")
                .arg(since(), QDateTime::fromSecsSinceEpoch(lifetime.now).toString(Qt::RFC2822Date), hours));
        break;
    }
}

// Moves a message refused for good to the directory for refused messages,
// with a note of the refusal and the envelope, so that it is not tried again.
bool FileResender::moveRefused(FileClaim& claim, const SmtpFailure& refusal, const QString& extra)
{
    const QString* dir = m_config.refusedDir();
    if (!dir)
        return false;
    QString note = QStringLiteral("File: ") + m_current + QStringLiteral("\nDate: ")
        + QDateTime::fromSecsSinceEpoch(m_now()).toString(Qt::RFC2822Date) + QLatin1Char('\n');
    for (const QString& line : refusal.replyText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        note += QStringLiteral("Reply: %1 %2\n").arg(refusal.replyCode()).arg(line.trimmed());
    note += extra;
    if (const QString hint = RefusalHint::of(refusal); !hint.isEmpty())
        note += QStringLiteral("Hint:") + hint + QLatin1Char('\n');
    if (!m_envelope.sender.isEmpty())
        note += QStringLiteral("Mail-From: <%1>\n").arg(m_envelope.sender);
    for (const QString& recipient : m_envelope.recipients)
        note += QStringLiteral("Rcpt-To: <%1>\n").arg(recipient);
    try {
        if (claim.moveTo(QFile::encodeName(*dir), note.toUtf8()) != FileClaim::Removal::Done)
            return false;
    } catch (Exception& e) {
        m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(m_current, e.detail()));
        return false;
    }
    const QString movedTo = FileHelper::displayPath(claim.movedTo());
    if (extra.isEmpty())
        m_trace.err(bundleText("MessageRefusedMoved"), 2, {m_current, movedTo});
    else
        m_trace.err(bundleText("MessageExpiredMoved"), 3,
                    {m_current, QString::number(m_config.maxRetryHours()), movedTo});
    // It left the source directory all the same: counted as moved.
    if (!claim.noteError().isEmpty())
        m_trace.err(bundleText("NoteMissing").arg(movedTo, claim.noteError()));
    return true;
}

void FileResender::traceMessage(const QString& text)
{
    // Beside the lines of other sessions, a line says which file it is about.
    m_trace.out(m_namingFiles ? bundleText("FileLine").arg(m_current, text) : text);
}

void FileResender::resend(QByteArray& raw)
{
    if (m_envelope.recipients.isEmpty())
        throw Exception(ResendTracePrefix + bundleText("NoRecipient"));

    const MessageRewrite::Result message = m_rewrite.rewrite(raw);
    // What the rewrite left as stored, and why: a line of the file.
    for (const MessageNotice& notice : message.notices)
        m_trace.warn(bundleText("FileLine").arg(m_current, notice.text));
    traceMessage(bundleText("ModifiedPartsCount").arg(message.modifiedParts));
    traceMessage(bundleText("EmailSubject").arg(message.subject));
    if (!message.refusal.isEmpty())
        throw Exception(message.refusal);
    if (m_envelope.sender.isEmpty())
        throw Exception(ResendTracePrefix + bundleText("SenderOrFromMandatory"));
    const SmtpSession::Reply reply = m_login.send(m_session, [&] {
        // Known once the session is open (and logged in).
        if (message.needsEightBitMime)
            m_session.checkEightBitOffered();
        return m_session.send(m_envelope, QByteArray::fromRawData(message.bytes.data(), message.bytes.size()));
    });
    // The delivery record: what the server's log names the message by, for
    // whoever must find it there.
    m_trace.out(bundleText("DeliveryRecord")
                    .arg(m_current, message.messageId.isNull() ? bundleText("None") : message.messageId,
                         QString::number(message.bytes.size()), QString::number(m_envelope.recipients.size()),
                         reply.text));
}

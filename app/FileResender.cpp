#include "FileResender.h"

#include "BundleText.h"
#include "FileClaim.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <FileHelper.h>
#include <SmtpConfig.h>
#include <SmtpFailure.h>

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QSysInfo>

namespace {

// Fixed texts that tests, scripts and reports read at the start of lines:
// they name the class that once did this work, and stay as they are
// whatever the classes are called.
const QLatin1String CycleTracePrefix("void EmailResender::onTimeout() -> ");
const QLatin1String
    ResendTracePrefix("void EmailResender::resend(GMimeMessage*, const SmtpConfig&, RecipientsMap&) -> ");

} // namespace

FileResender::FileResender(SmtpConfig& session, const ResentConfig& config, Trace& trace)
    : m_session(session)
    , m_config(config)
    , m_trace(trace)
    , m_addressing(config.addressing())
    // The badges show the message's date in the system's locale.
    , m_rewrite(m_addressing, messageIdDomain(session), QLocale::system())
    , m_login(config.oauthTokenSource())
{
}

FileResender::~FileResender() = default;

QString FileResender::messageIdDomain(const SmtpConfig& session)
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

FileResender::Outcome FileResender::resendFile(const QByteArray& path)
{
    // Locked from here until the file is deleted or has failed: no other
    // instance sends it meanwhile.
    FileClaim claim(path);
    try {
        // Held by another instance, or already sent and deleted.
        if (claim.claim() != FileClaim::State::Claimed)
            return Outcome::Skipped;
        // Its producer may still be writing it: left for a later cycle.
        if (m_config.minFileAge() > 0) {
            const qint64 wait = m_config.minFileAge() - claim.secondsSinceModified();
            if (wait > 0) {
                m_youngestWait = m_youngestWait < 0 ? wait : qMin(m_youngestWait, wait);
                return Outcome::Skipped;
            }
        }
        QByteArray bytes;
        if (!claim.read(bytes))
            return Outcome::Skipped;
        resend(bytes, claim.displayPath());
    } catch (Exception& e) {
        m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
        const auto* failure = dynamic_cast<const SmtpFailure*>(&e);
        if (failure && failure->endsSession())
            throw;
        // RFC 5321 section 4.2.1: the same message would only be refused again.
        if (failure && failure->isPermanent())
            moveRefused(claim, *failure);
        return Outcome::Kept;
    }
    if (m_config.deletAfterSending()) {
        try {
            // Written to while it was sent: what went out was not all of it.
            if (claim.remove() == FileClaim::Removal::Changed)
                m_trace.err(bundleText("FileChangedWhileSent"), 1, {claim.displayPath()});
        } catch (Exception& e) {
            m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
        }
    }
    return Outcome::Sent;
}

// Moves a message refused for good to the directory for refused messages,
// with a note of the refusal and the envelope, so that it is not tried again.
void FileResender::moveRefused(FileClaim& claim, const SmtpFailure& refusal)
{
    const QString* dir = m_config.refusedDir();
    if (!dir)
        return;
    QString note = QStringLiteral("File: ") + claim.displayPath() + QStringLiteral("\nDate: ")
        + QDateTime::currentDateTime().toString(Qt::RFC2822Date) + QLatin1Char('\n');
    for (const QString& line : refusal.replyText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        note += QStringLiteral("Reply: %1 %2\n").arg(refusal.replyCode()).arg(line.trimmed());
    if (const FullEmailAddress* sender = m_config.sender())
        note += QStringLiteral("Mail-From: <%1>\n").arg(sender->email());
    for (const QString& recipient : EmailHelper::recipientsOnlyToList(m_addressing))
        note += QStringLiteral("Rcpt-To: <%1>\n").arg(recipient);
    try {
        if (claim.moveTo(QFile::encodeName(*dir), note.toUtf8()) == FileClaim::Removal::Done)
            m_trace.err(bundleText("MessageRefusedMoved"), 2,
                        {claim.displayPath(), FileHelper::displayPath(claim.movedTo())});
    } catch (Exception& e) {
        m_trace.err(CycleTracePrefix + bundleText("FileFailure").arg(claim.displayPath(), e.detail()));
    }
}

void FileResender::resend(QByteArray& raw, const QString& displayPath)
{
    if (EmailHelper::recipientsOnlyToList(m_addressing).isEmpty())
        throw Exception(ResendTracePrefix + bundleText("NoRecipient"));

    const MessageRewrite::Result message = m_rewrite.rewrite(raw);
    // What the rewrite left as stored, and why: a line of the file.
    for (const MessageNotice& notice : message.notices)
        m_trace.err(bundleText("FileNotice").arg(displayPath, notice.text));
    m_trace.out(bundleText("ModifiedPartsCount"), 1, {QString::number(message.modifiedParts)});
    m_trace.out(bundleText("EmailSubject"), 1, {message.subject});
    if (!message.refusal.isEmpty())
        throw Exception(message.refusal);
    m_login.send(m_session, [&] {
        EmailHelper::sendSmtp(m_session, QByteArray::fromRawData(message.bytes.data(), message.bytes.size()),
                              m_addressing);
    });
}

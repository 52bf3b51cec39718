/*
 * Adds a plain-text block and an HTML block to the front of a GMime message's text bodies, and
 * sends the notices this produces either to the caller or to a logging category. The overload that
 * takes no notice list calls the one that does and logs what it collects. That overload gives the
 * message's top MIME part to a BodyWalk, copies out its notices, lets it finish the message and
 * returns its count. prependText and prependHtml do the string-level joining, and loadBadgeToEmbed
 * reads a badge from the Qt resources.
 */
#include "EmailHelper.h"

#include "BodyWalk_p.h"
#include "TarnlinkUtil_p.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

using TarnlinkUtil::fail;

namespace {

Q_LOGGING_CATEGORY(rewriteLog, "tarnlink.rewrite")

const QRegularExpression& bodyOpen()
{
    // Matches an opening body tag with any attributes, in any case; it is built once on the first
    // call and reused afterwards.
    static const QRegularExpression expression(QStringLiteral("<body[^>]*>"),
                                               QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// The library's notices, where the application did not ask for them: through
// a logging category that it can filter or redirect.
void logNotices(const QList<MessageNotice>& notices)
{
    for (const MessageNotice& notice : notices) {
        // Warnings are logged as warnings and every other severity as info; noquote keeps the text
        // free of added quotes.
        if (notice.severity == MessageNotice::Severity::Warning)
            qCWarning(rewriteLog).noquote() << notice.text;
        else
            qCInfo(rewriteLog).noquote() << notice.text;
    }
}

} // namespace

int EmailHelper::prependBodies(GMimeMessage* message, QString text, const QString& html)
{
    QList<MessageNotice> notices;
    const int count = prependBodies(message, std::move(text), html, notices);
    logNotices(notices);
    return count;
}

int EmailHelper::prependBodies(GMimeMessage* message, QString text, const QString& html, QList<MessageNotice>& notices)
{
    BodyWalk walk(text, html);
    walk.run(g_mime_message_get_mime_part(message));
    // Notices are appended after whatever the caller's list already holds.
    notices.append(walk.notices());
    walk.finish(message);
    return walk.count();
}

bool EmailHelper::readText(GMimeTextPart* part, QString& text)
{
    return BodyWalk::readText(part, text);
}

QString EmailHelper::prependText(const QString& body, const QString& text)
{
    // Empty text leaves the body as it is, with no blank line added.
    if (text.isEmpty())
        return body;
    // For example, text "Hi" and body "Mail" give "Hi\n\nMail".
    return text + QStringLiteral("\n\n") + body;
}

QString EmailHelper::prependHtml(const QString& body, const QString& html)
{
    if (html.isEmpty())
        return body;
    const QRegularExpressionMatch match = bodyOpen().match(body);
    QString result = body;
    // Inserts just after the first body tag, or at the very start when there is none; for example,
    // "<html><body class=x>Hi" with "<p>B</p>" gives "<html><body class=x><p>B</p>Hi".
    return result.insert(match.hasMatch() ? match.capturedEnd() : 0, html);
}

QString EmailHelper::loadBadgeToEmbed(const QString& name)
{
    const QString prefix = QStringLiteral("QString EmailHelper::loadBadgeToEmbed(const QString&) -> ");
    QFile file(QStringLiteral(":resources/badge/%1").arg(name));
    // A resource that cannot be opened goes to fail, with this method's signature as the prefix
    // and the file's error text.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(prefix, file.errorString());
    return QString::fromUtf8(file.readAll());
}

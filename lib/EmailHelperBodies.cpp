#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "TarnlinkUtil_p.h"

#include <FileHelper.h>

#include <QFile>
#include <QRegularExpression>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

namespace {

const QRegularExpression& bodyOpen()
{
    static const QRegularExpression expression(QStringLiteral("<body[^>]*>"),
                                               QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// Stores the new text and picks the transfer encoding that fits it: a badge
// puts a whole recipient list on one line, and a stored body may already hold
// long or 8-bit lines, while RFC 5322 section 2.1.1 allows 998 octets a line.
void storeText(GMimeTextPart* part, const QString& text)
{
    g_mime_text_part_set_text(part, text.toUtf8().constData());
    GMimePart* mimePart = GMIME_PART(part);
    g_mime_part_set_content_encoding(mimePart,
                                     g_mime_part_get_best_content_encoding(mimePart, GMIME_ENCODING_CONSTRAINT_7BIT));
}

void prependTextPart(GMimeTextPart* part, const QString& text, const QString& html, int& count)
{
    if (g_mime_part_is_attachment(GMIME_PART(part)))
        return;
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const bool isHtml = g_mime_content_type_is_type(type, "text", "html");
    if (!isHtml && !g_mime_content_type_is_type(type, "text", "plain"))
        return;

    const GCharPtr raw(g_mime_text_part_get_text(part));
    const QString content = QString::fromUtf8(raw.get());
    storeText(part, isHtml ? EmailHelper::prependHtml(content, html) : EmailHelper::prependText(content, text));
    ++count;
}

} // namespace

int EmailHelper::prependBodies(GMimeMessage* message, QString text, const QString& html)
{
    int count = 0;
    if (GMimeObject* body = g_mime_message_get_mime_part(message))
        prependPart(body, text, html, count);
    if (count >= 1) {
        // The signatures covered the bodies that have just changed.
        for (const char* name : {"DKIM-Signature", "X-Google-DKIM-Signature", "ARC-Seal", "ARC-Message-Signature",
                                 "ARC-Authentication-Results"})
            removeNamedHeaders(GMIME_OBJECT(message), name);
    }
    return count;
}

void EmailHelper::prependPart(GMimeObject* object, QString text, const QString& html, int& count)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object)) {
        FileHelper::err() << bundleText("CannotUpdateEncryptedPart") << Qt::endl;
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int parts = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < parts; ++i)
            prependPart(g_mime_multipart_get_part(multipart, i), text, html, count);
        return;
    }
    // An attached message (message/rfc822) keeps its content: it is not entered.
    if (GMIME_IS_TEXT_PART(object))
        prependTextPart(GMIME_TEXT_PART(object), text, html, count);
}

QString EmailHelper::prependText(const QString& body, const QString& text)
{
    if (text.isEmpty())
        return body;
    return text + QStringLiteral("\n\n") + body;
}

QString EmailHelper::prependHtml(const QString& body, const QString& html)
{
    if (html.isEmpty())
        return body;
    const QRegularExpressionMatch match = bodyOpen().match(body);
    QString result = body;
    return result.insert(match.hasMatch() ? match.capturedEnd() : 0, html);
}

QString EmailHelper::loadBadgeToEmbed(const QString& name)
{
    const QString prefix = QStringLiteral("QString EmailHelper::loadBadgeToEmbed(const QString&) -> ");
    QFile file(QStringLiteral(":resources/badge/%1").arg(name));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(prefix, file.errorString());
    return QString::fromUtf8(file.readAll());
}

#include "Throttling.h"

#include <SmtpFailure.h>

#include <QRegularExpression>

bool Throttling::saysLimiting(const SmtpFailure& failure)
{
    const int code = failure.replyCode();
    if (code == 421)
        return true;
    if (code < 400 || code >= 500)
        return false;
    const QString text = failure.replyText();
    static const QRegularExpression enhanced(QStringLiteral(R"(^\s*4\.(\d{1,3})\.(\d{1,3})\b)"));
    const QRegularExpressionMatch status = enhanced.match(text);
    if (status.hasMatch()) {
        const int subject = status.captured(1).toInt();
        const int detail = status.captured(2).toInt();
        if (subject == 3 && detail == 2)
            return true;
        // To STARTTLS or AUTH, 4.7.x says TLS or the login failed for now
        // (RFC 3207, RFC 4954): a failure of the session, unless its text
        // speaks of limits.
        if (subject == 7 && !failure.endsSession())
            return true;
    }
    static const QRegularExpression words(QStringLiteral(R"(\b(rates?|too many|limit\w*|throttl\w*|slow down)\b)"),
                                          QRegularExpression::CaseInsensitiveOption);
    return words.match(text).hasMatch();
}

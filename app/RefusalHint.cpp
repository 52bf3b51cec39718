#include "RefusalHint.h"

#include "BundleText.h"

#include <SmtpFailure.h>

QString RefusalHint::of(const SmtpFailure& failure)
{
    const QString reply = failure.replyText() + QLatin1Char(' ') + failure.reason();
    // The enhanced status codes of RFC 7372 (5.7.26, a failed DMARC check) and
    // of Microsoft 365 (5.7.60), and the words their replies use.
    static const char* const Markers[] = {"5.7.60", "5.7.26", "SendAs", "send as", "DMARC"};
    for (const char* marker : Markers) {
        if (reply.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return QLatin1Char(' ') + bundleText("FromRewriteHint");
    }
    return {};
}

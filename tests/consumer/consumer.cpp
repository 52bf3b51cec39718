// Uses the installed headers and library as any program would: every public
// header compiles on its own include path, and the library loads and runs.
#include <EmailHelper.h>
#include <Exception.h>
#include <GObjectPtr.h>
#include <InitLib.h>
#include <SmtpConfig.h>
#include <SmtpEnvelope.h>
#include <SmtpSession.h>
#include <SmtpSettings.h>
#include <TarnlinkInfo.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const FullEmailAddress address(QStringLiteral("Jo Doe <jo@example.org>"));
    std::printf("tarnlink %s: %s\n", qPrintable(TarnlinkInfo::fullVersion()),
                qPrintable(address.toString(rfc2047None)));
    SmtpSettings settings(QStringLiteral("localhost"), 25);
    settings.setSender(address);
    const SmtpSession session;
    return address.isFullEmailValid() && !session.isOpen() && settings.sender().isFullEmailValid() ? 0 : 1;
}

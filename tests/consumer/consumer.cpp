// Uses the installed headers and library as any program would: every public
// header compiles on its own include path, and the library loads and runs.
#include <EmailHelper.h>
#include <Exception.h>
#include <GObjectPtr.h>
#include <InitLib.h>
#include <SmtpConfig.h>
#include <TarnlinkInfo.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const FullEmailAddress address(QStringLiteral("Jo Doe <jo@example.org>"));
    std::printf("tarnlink %s: %s\n", qPrintable(TarnlinkInfo::fullVersion()),
                qPrintable(address.toString(rfc2047None)));
    return address.isFullEmailValid() ? 0 : 1;
}

// Starts the library as a program would and prints the library's text for
// the key "SmtpConf", which tells which bundle its start-up loaded.
#include <TarnlinkInfo.h>
#include <Translator.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%s\n%s\n", Translator::getInstance()->string(QStringLiteral("SmtpConf")).toUtf8().constData(),
                TarnlinkInfo::fullVersion().toUtf8().constData());
    return 0;
}

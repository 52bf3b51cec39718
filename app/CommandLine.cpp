/*
 * Builds a QCommandLineParser from translated texts, parses the program's arguments and turns the
 * options that are set into a run mode and a loaded configuration. All output goes through the
 * Trace instead of the parser's own printing, and each early end calls std::exit, so the function
 * returns only with a configuration loaded. The quiet flag, set by --check-config, --queue or
 * --retry, drops the banner and turns a missing or unloadable configuration into exit code 1 with
 * no help text. The mode is chosen in this order: check-config, queue, retry, and then Check or
 * Service after the report.
 */
#include "CommandLine.h"

#include "BundleText.h"
#include "NoticeTimestamp.h"
#include "ProgramVersion.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <Exception.h>
#include <Kelvo.h>

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdlib>

namespace {

// An empty value and "1" mean on; otherwise only "true", in any letter case.
bool switchValue(const QString& value)
{
    // For example, "0" and "yes" give false, while "TRUE" gives true.
    return value.isEmpty() || value == QLatin1String("1") || value.toLower() == QLatin1String("true");
}

// QCommandLineParser's showHelp, showVersion and process print by
// themselves: the program prints what they would, through the trace, which
// knows the journal, and ends as they would.
[[noreturn]] void showHelp(const QCommandLineParser& parser, Trace& trace, int exitCode)
{
    QString help = parser.helpText();
    // Only one trailing newline is dropped.
    if (help.endsWith(QLatin1Char('\n')))
        help.chop(1);
    trace.outLine(help);
    std::exit(exitCode);
}

} // namespace

ServiceRequest commandLineScanning(const QCoreApplication& app, Trace& trace)
{
    QCommandLineParser parser;
    // BannerTitle's %1 takes the full version; the leading newline sets the description apart from
    // the usage line in the help text.
    parser.setApplicationDescription(QStringLiteral("\n%1").arg(bundleText("BannerTitle").arg(fullVersion())));
    parser.addPositionalArgument(bundleText("ConfParameter"), bundleText("ConfigFileName"), QString());

    const QString switchValues = QStringLiteral("0|1");
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, bundleText("Help"));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, bundleText("Version"));
    // These options take a value, shown as 0|1. Their defaults are never read, because each value
    // is read only when its option is set.
    const QCommandLineOption oneShot({QStringLiteral("o"), QStringLiteral("one-shot")}, bundleText("OneShot"),
                                     switchValues, QStringLiteral("0"));
    const QCommandLineOption deletion({QStringLiteral("d"), QStringLiteral("delete")}, bundleText("DelAfterSent"),
                                      switchValues, QStringLiteral("0"));
    const QCommandLineOption recursive({QStringLiteral("r"), QStringLiteral("recursive")},
                                       bundleText("RecursiveTraversal"), switchValues, QStringLiteral("1"));
    const QCommandLineOption check(QStringLiteral("check"), bundleText("CheckOption"));
    const QCommandLineOption checkConfig(QStringLiteral("check-config"), bundleText("CheckConfigOption"));
    const QCommandLineOption queue(QStringLiteral("queue"), bundleText("QueueOption"));
    const QCommandLineOption json(QStringLiteral("json"), bundleText("JsonOption"));
    const QCommandLineOption retry(QStringLiteral("retry"), bundleText("RetryOption"));
    parser.addOptions({help, version, oneShot, deletion, recursive, check, checkConfig, queue, json, retry});

    // parse() rather than process(), so the error is reported below, after the banner, and not
    // printed by the parser.
    const bool parsed = parser.parse(app.arguments());
    // A service's reload runs the check first: its journal gets one line.
    // The queue's commands print what a script may read, and nothing else.
    const bool configCheck = parser.isSet(checkConfig);
    // For example, "--queue conf" sets quiet, while "--check conf" does not.
    const bool quiet = configCheck || parser.isSet(queue) || parser.isSet(retry);
    if (!quiet) {
        trace.outLine(bundleText("BannerTitle").arg(fullVersion()));
        trace.outLine(Kelvo::defaultCopyright() + QLatin1Char('\n'));
    }
    if (!parsed) {
        trace.errLine(QCoreApplication::applicationName() + QLatin1String(": ") + parser.errorText());
        std::exit(1);
    }
    if (parser.isSet(help))
        showHelp(parser, trace, 0);
    if (parser.isSet(version)) {
        trace.outLine(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion());
        std::exit(0);
    }

    // One timestamp serves both failure messages below.
    const QString timestamp = noticeTimestamp();
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        // %2 is the number of positional arguments, which is 0 here.
        trace.errLine(bundleText("CommandLineArgsError").arg(timestamp, QString::number(positional.size())));
        if (quiet)
            std::exit(1);
        // showHelp never returns, so config is never used unloaded.
        showHelp(parser, trace, 1);
    }

    std::unique_ptr<ResentConfig> config;
    try {
        config = ResentConfig::load(positional.first());
    } catch (Exception& e) {
        trace.errLine(bundleText("ConfigFileLoadingFailure").arg(timestamp, e.detail()));
        if (quiet)
            std::exit(1);
        showHelp(parser, trace, 1);
    }

    // Only the switches given override the file: without -r, the file's setting stays, even though
    // the option's default reads 1.
    if (parser.isSet(oneShot))
        config->setOneShot(switchValue(parser.value(oneShot)));
    if (parser.isSet(deletion))
        config->setDeleteAfterSending(switchValue(parser.value(deletion)));
    if (parser.isSet(recursive))
        config->setRecursive(switchValue(parser.value(recursive)));

    if (configCheck)
        return {RunMode::CheckConfig, std::move(config), false, {}};
    if (parser.isSet(queue))
        return {RunMode::Queue, std::move(config), parser.isSet(json), {}};
    if (parser.isSet(retry))
        return {RunMode::Retry, std::move(config), false, positional.mid(1)};
    // Built first: a report that fails must not leave half its output behind.
    const QString report = config->toString();
    trace.outLine(QLatin1Char('\n') + report);
    // --check still prints the report. Help and version have already exited before any mode is
    // chosen.
    return {parser.isSet(check) ? RunMode::Check : RunMode::Service, std::move(config), false, {}};
}

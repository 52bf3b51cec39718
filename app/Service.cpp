#include "Service.h"

#include "BundleText.h"
#include "CommandLine.h"
#include "NoticeTimestamp.h"
#include "QueueCommands.h"
#include "ResendScheduler.h"
#include "ResentConfig.h"
#include "RunningConfig.h"
#include "ServerCheck.h"
#include "SignalWatcher.h"
#include "Trace.h"

#include <Exception.h>
#include <SmtpSettings.h>

#include <QCoreApplication>

namespace {

// What a start checks before it serves (the scheduler's first step), and
// nothing more: no server is touched.
int checkConfiguration(const ResentConfig& config, Trace& trace)
{
    try {
        SmtpSettings::checkHostResolves(config.smtpHost());
    } catch (Exception& e) {
        trace.errLine(bundleText("ConfigFileLoadingFailure").arg(noticeTimestamp(), e.detail()));
        return 1;
    }
    trace.outLine(bundleText("ConfigChecked").arg(noticeTimestamp(), config.configFile()));
    return 0;
}

} // namespace

int runService(QCoreApplication& app, SignalWatcher& watcher, Trace& trace)
{
    try {
        ServiceRequest request = commandLineScanning(app, trace);
        if (request.mode == RunMode::CheckConfig)
            return checkConfiguration(*request.config, trace);
        if (request.mode == RunMode::Queue)
            return QueueCommands::list(*request.config, request.json, trace);
        if (request.mode == RunMode::Retry)
            return QueueCommands::retry(*request.config, request.files, trace);
        if (request.mode == RunMode::Check) {
            // A check that waits for a silent server ends at SIGINT or SIGTERM.
            watcher.release();
            return checkServer(*request.config, trace);
        }
        RunningConfig config(std::move(request.config));
        ResendScheduler scheduler(config, trace);
        scheduler.watchSignals(&watcher);
        scheduler.start();
        // The scheduler ends the loop with the exit code; its end closes the
        // last session.
        return QCoreApplication::exec();
    } catch (Exception& e) {
        // The scheduler, if it was made, is gone by now.
        trace.errLine(bundleText("ErrorEncountered").arg(e.detail()));
        return 3;
    }
}

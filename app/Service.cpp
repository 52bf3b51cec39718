#include "Service.h"

#include "BundleText.h"
#include "CommandLine.h"
#include "EmailResender.h"
#include "Language.h"
#include "NoticeTimestamp.h"
#include "ResentConfig.h"
#include "ServerCheck.h"
#include "SignalWatcher.h"

#include <Exception.h>
#include <FileHelper.h>

#include <QCoreApplication>

#include <memory>

int runService(QCoreApplication& app, SignalWatcher& watcher)
{
    std::unique_ptr<EmailResender> engine;
    try {
        const RunMode mode = commandLineScanning(app);
        ResentConfig::getInstance()->setLocale(processLocale());
        if (mode == RunMode::Check) {
            // A check that waits for a silent server ends at SIGINT or SIGTERM.
            watcher.release();
            return checkServer();
        }
        engine = std::make_unique<EmailResender>();
        engine->watchSignals(&watcher);
        engine->startResender();
        // The engine ends the loop with the exit code.
        const int exitCode = QCoreApplication::exec();
        engine.reset();
        return exitCode;
    } catch (Exception& e) {
        engine.reset();
        FileHelper::err() << bundleText("ErrorEncountered").arg(e.detail()) << Qt::endl;
        return 3;
    }
}

void reloadConfiguration()
{
    FileHelper::out() << bundleText("ConfigReloading").arg(noticeTimestamp()) << Qt::endl << Qt::endl;
    try {
        ResentConfig* config = ResentConfig::getInstance();
        ResentConfig::loadConfig(config->configFile(), true, nullptr);
        FileHelper::out() << config->toString() << Qt::endl << Qt::endl;
    } catch (Exception& e) {
        FileHelper::err() << bundleText("ConfigReloadingFailure").arg(noticeTimestamp(), e.detail()) << Qt::endl;
    }
}

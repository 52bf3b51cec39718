/*
 * Holds the configuration in force as a shared snapshot and replaces it at a reload only once the
 * new file has loaded and its report has been built.
 */
#include "RunningConfig.h"

#include "BundleText.h"
#include "NoticeTimestamp.h"
#include "ResentConfig.h"
#include "Trace.h"

#include <Exception.h>

RunningConfig::RunningConfig(std::unique_ptr<ResentConfig> config)
    : m_current(std::move(config))
{
}

RunningConfig::~RunningConfig() = default;

bool RunningConfig::reload(Trace& trace, QString* failure)
{
    trace.outLine(bundleText("ConfigReloading").arg(noticeTimestamp()) + QLatin1Char('\n'));
    std::unique_ptr<ResentConfig> reloaded;
    QString report;
    try {
        // The session settings are checked as it loads.
        reloaded = m_current->reloaded();
        report = reloaded->toString();
    } catch (Exception& e) {
        trace.errLine(bundleText("ConfigReloadingFailure").arg(noticeTimestamp(), e.detail()));
        if (failure)
            *failure = e.detail();
        return false;
    }
    // The swap happens only after both steps passed, so any Exception leaves m_current as it was;
    // a cycle still holding the old snapshot keeps it until it lets go.
    m_current = std::move(reloaded);
    trace.outLine(report + QLatin1Char('\n'));
    return true;
}

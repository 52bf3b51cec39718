#include "BundleText.h"
#include "Language.h"
#include "NoticeTimestamp.h"
#include "ProgramVersion.h"
#include "Service.h"
#include "SignalWatcher.h"
#include "Trace.h"

#include <Log.h>
#include <Logger.h>

#include <QCoreApplication>

#include <csignal>
#include <malloc.h>
#include <pthread.h>

int main(int argc, char** argv)
{
    // Each message allocates and frees buffers of its own size. glibc would
    // map the larger ones afresh for each message, and give the heap back to
    // the system after each one, paying page faults every time: up to a
    // size the heap serves them and keeps its memory; beyond it, a large
    // message's buffers stay mapped apart, grow without a copy and go back
    // to the system with it.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);

    // Blocked before any thread exists, so that every thread inherits the
    // mask and the signals reach the process only through the watcher.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The SMTP sessions run without libcurl's signal handling (they may run
    // on threads), so a write to a connection that the server has closed
    // must fail with EPIPE rather than end the process.
    signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    {
        QCoreApplication app(argc, argv);
        app.setApplicationVersion(fullVersion());
        if (!initLanguage())
            return 2;

        Trace trace(processLocale());
        // The resend cycles' scheduler acts on the signals (see Service.h).
        auto* watcher = new SignalWatcher(set, trace, &app);

        const std::shared_ptr<Logger> logger = Log::getInstance()->logger();
        logger->setFilter(LoggerLevel::Error);

        QObject::connect(
            &app, &QCoreApplication::aboutToQuit, &app,
            [&trace] { trace.outLine(bundleText("Shutdown").arg(noticeTimestamp())); }, Qt::DirectConnection);

        exitCode = runService(app, *watcher, trace);
    }
    return exitCode;
}

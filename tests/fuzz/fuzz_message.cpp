// libFuzzer target: raw bytes as a stored message through the program's
// rewrite (MessageRewrite: parse, badges, resent block, bodies, the bytes to
// transmit and their check), judged by the oracles of RoundTrip; a broken
// invariant aborts.

#include <RoundTrip.h>

#include <QCoreApplication>

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The application's construction runs the library start-up: GMime, the
    // language bundle and the badge templates.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const RoundTrip::Result result = RoundTrip::run(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!result.broken.isEmpty()) {
        // Through the sanitizers' report: with -close_fd_mask=2 (GMime's and
        // Qt's own lines silenced), standard error is closed.
        const QByteArray summary = "broken invariant: " + result.broken.toUtf8();
        __sanitizer_report_error_summary(summary.constData());
        abort();
    }
    return 0;
}

/*
 * Performs the library's one-time setup. initialisationBody registers the Qt resources and
 * metatypes and loads the translation bundle for the LANG language, or en_US when Log::languages
 * lacks it. It then initialises libcurl and GMime. tarnlinkInit runs it once through
 * std::call_once, and a Qt pre-routine calls that when the application object is built. A static
 * guard's destructor calls tarnlinkCleanup at exit, and the shared INITIALIZED flag makes cleanup
 * return at once when no setup ran or cleanup already did.
 */
#include "InitLib.h"

#include "EmailAddress.h"
#include "EmailAuthMode.h"
#include "EmailRecipient.h"
#include "EmailTransport.h"
#include "Exception.h"
#include "FullEmailAddress.h"

#include <LangBundle.h>
#include <Log.h>
#include <Translator.h>

#include <QCoreApplication>
#include <QDebug>

#include <curl/curl.h>
#include <gmime/gmime.h>

#include <mutex>

int qInitResources_tarnlink();
int qCleanupResources_tarnlink();

namespace {

std::once_flag INIT_FLAG;
bool INITIALIZED = false;

void initialisationBody()
{
    INITIALIZED = true;
    qInitResources_tarnlink();

    qRegisterMetaType<EmailRecipient::Recipient>();
    qRegisterMetaType<EmailTransport::Transport>();
    qRegisterMetaType<EmailAuthMode::AuthMode>();
    qRegisterMetaType<EmailAddress>();
    qRegisterMetaType<FullEmailAddress>();

    const QStringList languages = Log::languages();
    QString code = LangBundle::languageFromEnvironment(QString::fromUtf8(qgetenv("LANG")));
    if (!languages.contains(code))
        code = QStringLiteral("en_US");
    // A failed bundle load is only logged, so libcurl and GMime are still initialised.
    try {
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("tarnlink"), code));
    } catch (Exception& e) {
        qCritical("Echec de chargement de la ressource de langue par défaut de la librairie tarnlink");
        qCritical() << e.detail();
    }

    curl_global_init(CURL_GLOBAL_ALL);
    g_mime_init();
}

void tarnlinkAutoInit()
{
    tarnlinkInit();
}

struct cleanup {
    ~cleanup() { tarnlinkCleanup(); }
};

// Runs tarnlinkAutoInit when the application object is constructed (or at
// once if it already exists); the guard releases GMime and libcurl at exit.
struct Registration {
    Registration() { qAddPreRoutine(tarnlinkAutoInit); }
};
// Built during static initialisation, so the pre-routine is registered before main runs.
const Registration registration;
cleanup cleanup_guard;

} // namespace

void tarnlinkInit()
{
    std::call_once(INIT_FLAG, initialisationBody);
}

void tarnlinkEnsureInit()
{
    // Only the first call reaches tarnlinkInit; later calls return at once.
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        tarnlinkInit();
    }
}

void tarnlinkCleanup()
{
    if (!INITIALIZED)
        return;
    g_mime_shutdown();
    curl_global_cleanup();
    INITIALIZED = false;
}

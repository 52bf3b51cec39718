/*
 * Holds the process locale in one file-scoped variable and ties start-up to the shared translator.
 * initLanguage registers the compiled-in resources, then inserts a bundle loaded from them, which
 * bundleText later reads. So initLanguage is to run before any bundleText call.
 */
#include "Entry.h"

#include <Exception.h>
#include <FileHelper.h>
#include <LangBundle.h>
#include <Log.h>
#include <TimestampHelper.h>
#include <Translator.h>

#include <QDateTime>

int qInitResources_quillpost();

namespace {

constexpr int VersionMajor = 1;
constexpr int VersionMinor = 0;
constexpr int VersionPatch = 1;
constexpr qint64 BuildNumber = 202612101205;

QLocale LOCALE;

} // namespace

QString fullVersion()
{
    const QString version = QStringLiteral("%1.%2.%3").arg(VersionMajor).arg(VersionMinor).arg(VersionPatch);
    return QStringLiteral("%1 (%2)").arg(version).arg(BuildNumber);
}

QLocale& processLocale()
{
    // A reference to the shared variable: callers see the locale that initLanguage sets, even when
    // called earlier, and a change made through it holds for the whole process.
    return LOCALE;
}

bool initLanguage()
{
    // Must come before LangBundle::load below, which reads from the ":resources/lang" resource
    // path.
    qInitResources_quillpost();
    const QStringList languages = Log::languages();
    const QString lang = QString::fromUtf8(qgetenv("LANG"));
    // Set before the check, so a supported language keeps the system locale; only the en_US
    // fallback replaces it with English.
    LOCALE = QLocale::system();
    QString code = LangBundle::languageFromEnvironment(lang);
    if (!languages.contains(code)) {
        code = QStringLiteral("en_US");
        LOCALE = QLocale(QLocale::English);
    }
    try {
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quillpost"), code));
    } catch (Exception& e) {
        // No bundle is loaded yet: this message cannot be translated.
        FileHelper::err() << QStringLiteral("Echec de chargement de la ressource de langue par défaut de "
                                            "l'application 'quillpost'")
                          << e.detail();
        return false;
    }
    return true;
}

QString noticeTimestamp()
{
    return TimestampHelper::timestampShortLong(QDateTime::currentDateTime(), QLocale(QLocale::French));
}

QString bundleText(const char* key)
{
    return Translator::getInstance()->string(QLatin1String(key));
}

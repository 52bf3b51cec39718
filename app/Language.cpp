/*
 * Picks the process language and locale from LANG and loads the matching translation bundle from
 * the resources built into the program. Whatever locale it settles on is kept in one process-wide
 * object that processLocale hands out by reference.
 */
#include "Language.h"

#include <Exception.h>
#include <FileHelper.h>
#include <JournalStream.h>
#include <LangBundle.h>
#include <Log.h>
#include <Translator.h>

#include <unistd.h>

// Declared by hand: this call registers the resources compiled into the program, so the
// ":resources/lang" path below can be read.
int qInitResources_quillpost();

namespace {

QLocale LOCALE;

} // namespace

QLocale& processLocale()
{
    return LOCALE;
}

bool initLanguage()
{
    qInitResources_quillpost();
    const QStringList languages = Log::languages();
    const QString lang = QString::fromUtf8(qgetenv("LANG"));
    LOCALE = QLocale::system();
    QString code = LangBundle::languageFromEnvironment(lang);
    // An unsupported language falls back to US English, and the locale is switched to English with
    // it rather than left as the system's.
    if (!languages.contains(code)) {
        code = QStringLiteral("en_US");
        LOCALE = QLocale(QLocale::English);
    }
    try {
        Translator::getInstance()->insertBundle(
            LangBundle::load(QStringLiteral(":resources/lang"), QStringLiteral("quillpost"), code));
    } catch (Exception& e) {
        // No bundle is loaded yet: this message cannot be translated. The
        // trace comes later, with the language: an error line all the same.
        const QString text = QStringLiteral("Echec de chargement de la ressource de langue par défaut de "
                                            "l'application 'quillpost'")
            + e.detail();
        FileHelper::err() << QString::fromUtf8(
            JournalStream::withPriority(text.toUtf8(), JournalStream::Error, JournalStream::isJournal(STDERR_FILENO)));
        return false;
    }
    return true;
}

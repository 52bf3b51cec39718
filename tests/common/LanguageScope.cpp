/*
 * use() clears the global Translator and loads each module's bundle for the given code that exists
 * under :resources/lang. The destructor calls use() with en_US.
 */
#include "LanguageScope.h"

#include <LangBundle.h>
#include <Translator.h>

#include <QFile>

LanguageScope::LanguageScope(const QString& code)
{
    use(code);
}

LanguageScope::~LanguageScope()
{
    use(QStringLiteral("en_US"));
}

void LanguageScope::use(const QString& code)
{
    const QString dir = QStringLiteral(":resources/lang");
    Translator* translator = Translator::getInstance();
    translator->clear();
    // The library's bundle first, as at start-up, so the program's wins.
    for (const QString& module : {QStringLiteral("tarnlink"), QStringLiteral("quillpost")}) {
        // A missing bundle file is skipped, so tests without the program's resources still get the
        // library's bundle.
        if (QFile::exists(QStringLiteral("%1/%2_%3.lang").arg(dir, module, code)))
            translator->insertBundle(LangBundle::load(dir, module, code));
    }
}

/*
 * Reads a module's texts for one language from a key=text file into a LangBundle, after checking
 * that its header names the expected module and language.
 */
#include "LangBundle.h"

#include "Exception.h"

#include <QFile>
#include <QLocale>

LangBundle::LangBundle(const QString& module, const QString& language)
    : m_module(module)
    , m_language(language)
{
}

std::shared_ptr<LangBundle> LangBundle::load(const QString& dir, const QString& module, const QString& lang)
{
    const QString path = QStringLiteral("%1/%2_%3.lang").arg(dir, module, lang);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Exception(QStringLiteral("Cannot read language bundle [%1]: %2").arg(path, file.errorString()));

    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QString expectedHeader = QStringLiteral("module=%1;lang=%2").arg(module, lang);
    if (lines.isEmpty() || lines.first().trimmed() != expectedHeader)
        throw Exception(QStringLiteral("Language bundle [%1] does not start with \"%2\"").arg(path, expectedHeader));

    // Uses new rather than std::make_shared, which cannot reach the private constructor.
    std::shared_ptr<LangBundle> bundle(new LangBundle(module, lang));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.trimmed().isEmpty())
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            throw Exception(QStringLiteral("Language bundle [%1], line %2: key=text expected").arg(path).arg(i + 1));
        // The key keeps its blanks; a repeated key takes the text of its last line.
        bundle->m_texts.insert(line.left(equals), line.mid(equals + 1));
    }
    return bundle;
}

QString LangBundle::languageFromEnvironment(const QString& langValue)
{
    if (langValue.isEmpty())
        return QLocale::system().name();
    const qsizetype dot = langValue.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? langValue : langValue.left(dot);
}

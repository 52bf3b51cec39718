#pragma once

#include "kelvo_export.h"

#include <QHash>
#include <QString>

#include <memory>

// One language bundle: the texts of one module in one language.
//
// A bundle file is UTF-8 text. Its first line is "module=<module>;lang=<code>";
// every further non-empty line is a key, "=" and the text (the text may itself
// contain "="). Placeholders %1, %2... are left for QString::arg.
class KELVO_EXPORT LangBundle
{
public:
    // Loads <dir>/<module>_<lang>.lang. Throws Exception when the file cannot
    // be read, or when its first line names another module or language, or
    // when a line has no "=".
    static std::shared_ptr<LangBundle> load(const QString& dir, const QString& module, const QString& lang);

    // The language code that a LANG value names: the part before the last "."
    // (fr_FR.UTF-8 gives fr_FR), the value itself without ".", and the system
    // locale's name (such as fr_FR, or C) for an empty value.
    static QString languageFromEnvironment(const QString& langValue);

    QString module() const { return m_module; }
    QString language() const { return m_language; }
    bool contains(const QString& key) const { return m_texts.contains(key); }
    QString text(const QString& key) const { return m_texts.value(key); }
    qsizetype size() const { return m_texts.size(); }

private:
    LangBundle(const QString& module, const QString& language);

    QString m_module;
    QString m_language;
    QHash<QString, QString> m_texts;
};

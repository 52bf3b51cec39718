/*
 * Holds the inserted bundles in insertion order under a read-write lock; lookups scan from the
 * newest back and fall back to the key itself.
 */
#include "Translator.h"

#include "LangBundle.h"

Translator* Translator::getInstance()
{
    static Translator instance;
    return &instance;
}

void Translator::insertBundle(const std::shared_ptr<LangBundle>& bundle)
{
    // A null bundle is ignored.
    if (!bundle)
        return;
    QWriteLocker locker(&m_lock);
    for (auto& held : m_bundles) {
        if (held->module() == bundle->module() && held->language() == bundle->language()) {
            // Replacing in place keeps the old position, and so the old precedence.
            held = bundle;
            return;
        }
    }
    m_bundles.append(bundle);
}

QString Translator::string(const QString& key) const
{
    QReadLocker locker(&m_lock);
    // Reverse iteration is what makes the last inserted bundle win.
    for (auto it = m_bundles.crbegin(); it != m_bundles.crend(); ++it) {
        if ((*it)->contains(key))
            return (*it)->text(key);
    }
    return key;
}

QString Translator::string(const QString& module, const QString& key) const
{
    QReadLocker locker(&m_lock);
    for (auto it = m_bundles.crbegin(); it != m_bundles.crend(); ++it) {
        if ((*it)->module() == module && (*it)->contains(key))
            return (*it)->text(key);
    }
    return key;
}

void Translator::clear()
{
    QWriteLocker locker(&m_lock);
    m_bundles.clear();
}

#pragma once

#include "kelvo_export.h"

#include <QList>
#include <QReadWriteLock>
#include <QString>

#include <memory>

class LangBundle;

// The process-wide translator: every deliverable inserts its bundle here and
// looks its texts up by key.
//
// When several inserted bundles hold a key, the bundle inserted last wins: a
// program inserts its bundle after the libraries it links, so its own wording
// takes precedence where it looks a key up in every bundle. A library looks
// its keys up in its own module. A key that no bundle holds gives the key
// itself, which keeps a message diagnosable when a text is missing.
class KELVO_EXPORT Translator
{
public:
    static Translator* getInstance();

    // Adds a bundle; a bundle of the same module and language replaces the
    // one inserted before, keeping its place.
    void insertBundle(const std::shared_ptr<LangBundle>& bundle);

    QString string(const QString& key) const;
    // The text of a key in the bundles of one module only: a library looks
    // its own texts up so, and reads the same whatever program loaded it,
    // even where the program's bundle holds the same key in other words.
    QString string(const QString& module, const QString& key) const;

    // Forgets every bundle; for tests.
    void clear();

private:
    Translator() = default;

    mutable QReadWriteLock m_lock;
    QList<std::shared_ptr<LangBundle>> m_bundles;
};

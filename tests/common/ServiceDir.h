#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

// The directory of a service under test, in a temporary directory of its
// own: a source directory ("source"), a directory for refused messages
// ("failed", named in the configuration only when a test sets "failedDir")
// and the configuration file ("quillpost.json").
class ServiceDir
{
public:
    // The author and recipient of every configuration, unless replaced.
    static const QString Author;
    static const QString Recipient;

    // settings: what every configuration of this service holds on top of
    // the defaults (see configure).
    explicit ServiceDir(const QJsonObject& settings = {});
    // QTemporaryDir cannot name the files whose names are not UTF-8.
    ~ServiceDir();
    ServiceDir(const ServiceDir&) = delete;
    ServiceDir& operator=(const ServiceDir&) = delete;

    bool isValid() const;
    // The directory that holds them all, and a name in it.
    QString dirPath() const { return m_dir.path(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString sourcePath() const { return path(QStringLiteral("source")); }
    QString refusedPath() const { return path(QStringLiteral("failed")); }
    QString configPath() const { return path(QStringLiteral("quillpost.json")); }
    // The file system's bytes of a name in the source directory, or of the
    // directory itself; the same for the directory for refused messages.
    QByteArray source(const QByteArray& name = {}) const;
    QByteArray refused(const QByteArray& name = {}) const;

    // Writes the configuration file: the source directory, a server on
    // 127.0.0.1:port over a clear transport, Author as "resentFrom" and
    // Recipient as "resentTo", then the service's settings, then changes.
    // A null value leaves its key out.
    bool configure(quint16 port, const QJsonObject& changes = {}) const;
    // Writes the configuration file as it is given.
    bool writeConfig(const QByteArray& content) const;

    // A copy of a file into the source directory, under a relative name
    // (its directories made).
    bool copy(const QString& from, const QString& name) const;
    // A stored message ("Subject: Meeting notes") in the source directory.
    bool addMessage(const QString& name = QStringLiteral("meeting-notes.eml")) const;
    // Bytes put into the source directory as producers should: written
    // under a hidden name, then renamed.
    bool add(const QByteArray& name, const QByteArray& content) const;

    // Writes a whole file at path (the file system's bytes).
    static bool writeFile(const QByteArray& path, const QByteArray& content);

private:
    QTemporaryDir m_dir;
    QJsonObject m_settings;
};

/*
 * Builds a test service's directory inside a QTemporaryDir and puts messages and a configuration
 * into it. The constructor makes the "source" and "failed" subdirectories, configure and
 * writeConfig write the JSON configuration, and copy, addMessage and add put files into the source
 * directory. Paths handed to POSIX calls are kept as the file system's bytes (QFile::encodeName),
 * so names that are not UTF-8 can be made and removed. The destructor unlinks the files in both
 * subdirectories before QTemporaryDir removes the rest.
 */
#include "ServiceDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// An empty name gives the directory itself, with no trailing slash; any other name is appended
// after a '/' as raw bytes, never passed through QString, so a non-UTF-8 name keeps its bytes.
QByteArray nativePath(const QString& dir, const QByteArray& name)
{
    const QByteArray path = QFile::encodeName(dir);
    return name.isEmpty() ? path : path + '/' + name;
}

} // namespace

const QString ServiceDir::Author = QStringLiteral("Quillpost Test <quillpost@example.org>");
const QString ServiceDir::Recipient = QStringLiteral("Records <records@example.net>");

ServiceDir::ServiceDir(const QJsonObject& settings)
    : m_settings(settings)
{
    // A failed mkdir is not reported here; isValid checks that both directories exist.
    QDir(m_dir.path()).mkdir(QStringLiteral("source"));
    QDir(m_dir.path()).mkdir(QStringLiteral("failed"));
}

ServiceDir::~ServiceDir()
{
    // Only the top level of each directory is emptied: files under subdirectories made by copy are
    // not reached by this loop.
    for (const QByteArray& dir : {source(), refused()}) {
        if (DIR* handle = ::opendir(dir.constData())) {
            // A directory is not unlinked: QTemporaryDir removes it.
            while (const dirent* entry = ::readdir(handle))
                ::unlink((dir + '/' + entry->d_name).constData());
            ::closedir(handle);
        }
    }
}

bool ServiceDir::isValid() const
{
    return m_dir.isValid() && QFileInfo(sourcePath()).isDir() && QFileInfo(refusedPath()).isDir();
}

QByteArray ServiceDir::source(const QByteArray& name) const
{
    return nativePath(sourcePath(), name);
}

QByteArray ServiceDir::refused(const QByteArray& name) const
{
    return nativePath(refusedPath(), name);
}

bool ServiceDir::configure(quint16 port, const QJsonObject& changes) const
{
    QJsonObject root{
        {QStringLiteral("source"), sourcePath()}, {QStringLiteral("smtpHost"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("smtpPort"), port},       {QStringLiteral("smtpTransport"), QStringLiteral("clear")},
        {QStringLiteral("resentFrom"), Author},   {QStringLiteral("resentTo"), Recipient},
    };
    // Defaults first, then m_settings, then changes, so a later layer wins; a null value removes
    // the key whatever set it, e.g. {"resentTo": null} leaves Recipient out.
    for (const QJsonObject& layer : {m_settings, changes}) {
        for (auto it = layer.constBegin(); it != layer.constEnd(); ++it) {
            if (it.value().isNull())
                root.remove(it.key());
            else
                root.insert(it.key(), it.value());
        }
    }
    return writeConfig(QJsonDocument(root).toJson());
}

bool ServiceDir::writeConfig(const QByteArray& content) const
{
    QFile file(configPath());
    // The file is truncated even when the write then fails; a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool ServiceDir::copy(const QString& from, const QString& name) const
{
    // A name with slashes, such as "a/b/m.eml", makes source/a/b first; QFile::copy fails when the
    // target already exists.
    const QString target = QDir(sourcePath()).filePath(name);
    return QDir().mkpath(QFileInfo(target).path()) && QFile::copy(from, target);
}

bool ServiceDir::addMessage(const QString& name) const
{
    return copy(QStringLiteral(TEST_DATA_DIR "/messages/plain-text.eml"), name);
}

bool ServiceDir::add(const QByteArray& name, const QByteArray& content) const
{
    // For "m.eml" the bytes go to ".m.eml.part" and are then renamed to "m.eml", so a reader of
    // the directory sees either no such file or the whole file.
    const QByteArray hidden = source('.' + name + ".part");
    return writeFile(hidden, content) && ::rename(hidden.constData(), source(name).constData()) == 0;
}

bool ServiceDir::writeFile(const QByteArray& path, const QByteArray& content)
{
    // The file is created with mode 0644 and not inherited by child processes (O_CLOEXEC).
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A single write call: a partial write or -1 does not equal the size and counts as failure;
    // close is still checked, and its failure also gives false.
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && written;
}

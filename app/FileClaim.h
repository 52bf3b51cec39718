#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// One instance's claim on a message file of the source directory, so that
// several instances (on this host, or on others over NFSv4) can share the
// directory and each message goes out once.
//
// claim() opens the file and takes an exclusive flock without waiting. The
// lock lasts as long as the object, or the process: a killed instance frees
// its file at once. Once locked, the path must still name the file opened:
// a file already sent and deleted by another instance, or deleted and made
// again under the same name, is not claimed. read() takes the bytes through
// the locked descriptor; remove() and moveTo() act only on that same file,
// unchanged since it was read. Paths are the file system's bytes (see
// FileHelper::scanFiles).
class FileClaim
{
public:
    enum class State {
        Claimed,
        Busy, // another claim holds it
        Gone, // the path no longer names the file opened
    };

    enum class Removal {
        Done,
        Changed, // written to since it was read: left in place
        Gone,    // its name was taken away or given to another file, which is left alone
    };

    explicit FileClaim(const QByteArray& path);
    ~FileClaim();
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    const QByteArray& path() const { return m_path; }
    // The path as text to show (invalid UTF-8 escaped).
    QString displayPath() const;

    // Throws Exception when the file cannot be opened or locked for another
    // reason than those of State, or when the path is a symbolic link: a
    // claim never follows one.
    State claim();

    // Seconds since the claimed file was last written (negative when its
    // time is ahead of this host's clock).
    qint64 secondsSinceModified() const;

    // The time of the first temporary refusal of the message, kept with the
    // claimed file as its extended attribute FirstFailureAttribute (seconds
    // since the epoch, in decimal), so that it follows the file wherever it
    // is renamed and is shared by every instance that reads the directory.
    // firstFailure() gives 0 when the file has none; both give -1, errno
    // set, when the file system cannot keep it (no user extended
    // attributes, no permission to write them).
    qint64 firstFailure() const;
    int setFirstFailure(qint64 secondsSinceEpoch);
    // Forgets it: the message went, or was given up.
    void clearFirstFailure();
    static constexpr const char* FirstFailureAttribute = "user.quillpost.first-failure";

    // The whole content of the claimed file. False, with bytes emptied, when
    // the file grew or changed while it was read: a writer is still at work.
    // Throws Exception on a read error.
    bool read(QByteArray& bytes);

    // Deletes the file read. Throws Exception on a system error, leaving the
    // file under its name; but a file that is checked and then cannot be
    // deleted keeps the private name it was given, so that it never goes
    // again.
    Removal remove();

    // Moves the file read into dir (under its own name, or a numbered one
    // when that is taken) and writes note beside it, named after it with
    // ".txt" added (a null note: none). Throws Exception when the file
    // cannot be placed there, leaving it under its name. Once it is there it
    // is moved (Done), even when its note cannot be written whole: none is
    // left then, and noteError() says why.
    Removal moveTo(const QByteArray& dir, const QByteArray& note);
    // Where moveTo() put the file.
    const QByteArray& movedTo() const { return m_movedTo; }
    // Why moveTo() could not write the note; empty when it did.
    const QString& noteError() const { return m_noteError; }

private:
    Removal detach();
    // Gives the file taken off its name the name back, then throws the
    // failure (errno) of the step that could not check it.
    [[noreturn]] void failDetached(const QString& prefix);
    void putBack();
    bool isUnchanged(const struct stat& now) const;
    QByteArray placeIn(const QByteArray& dir);
    QByteArray copyInto(const QByteArray& dir);

    QByteArray m_path;
    QByteArray m_detached; // the private name while the file is taken off its own
    QByteArray m_movedTo;
    QString m_noteError;
    int m_fd = -1;
    struct stat m_claimed = {};
    struct stat m_read = {}; // as it was when read
    bool m_hasRead = false;
};

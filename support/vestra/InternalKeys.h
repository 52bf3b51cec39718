#pragma once

#include "vestra_export.h"

#include <QObject>
#include <QString>

// The password cipher.
//
// A prefixed password is a form letter followed by the password in that form:
//   "E": enciphered with encrypt() (AES-256-GCM under the key file's key);
//   "B": the password in base64;
//   "C": the password in clear.
//
// The key is 32 random bytes kept in a key file: the path named by the
// environment variable QUILLPOST_KEY_FILE, else
// $XDG_CONFIG_HOME/quillpost/password.key (~/.config/quillpost/password.key).
// encrypt() creates the file, mode 0600, when it does not exist yet. Since it
// guards every secret of the configuration, the file is refused, as OpenSSH's
// StrictModes refuses a key, when it is a symbolic link, is not a regular
// file, belongs to another user than the one running the program, or is
// readable or writable by its group or others.
//
// Failures throw Exception; no message ever holds the password in any form.
class VESTRA_EXPORT InternalKeys : public QObject
{
    Q_OBJECT

public:
    explicit InternalKeys(QObject* parent = nullptr);
    ~InternalKeys() override;

    // out becomes the enciphered form of clear (base64 text, without the "E").
    void encrypt(const QString& clear, QString& out);

    // The clear password of a prefixed password.
    static QString decryptPrefixedPassword(const QString& prefixed);

    // The key file in use.
    static QString keyFilePath();
};

#pragma once

#include <QString>
#include <QTemporaryDir>

// Throw-away certificates made with openssl: a CA, a server certificate that
// it signs (for localhost and 127.0.0.1), a CA directory prepared for
// CURLOPT_CAPATH, and an unrelated CA that must not be trusted.
class TestCertificates
{
public:
    // Makes the files; false (see error()) when openssl fails.
    bool generate();

    QString caFile() const { return path("ca.pem"); }
    QString caDir() const { return path("cadir"); }
    QString serverCert() const { return path("server.pem"); }
    QString serverKey() const { return path("server.key"); }
    QString otherCaFile() const { return path("other-ca.pem"); }
    QString error() const { return m_error; }

private:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    bool openssl(const QStringList& arguments);

    QTemporaryDir m_dir;
    QString m_error;
};

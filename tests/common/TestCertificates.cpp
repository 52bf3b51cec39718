/*
 * Makes throw-away certificates by running the openssl command in the temporary directory, one
 * step after another: a self-signed CA, a server key and signing request, a server certificate
 * that the CA signs with the extensions of server.ext, and an unrelated self-signed CA, then a
 * hashed CA directory. Each step runs only when the previous one succeeded, and the first failing
 * command line with its standard error is kept in m_error.
 */
#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

bool TestCertificates::openssl(const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    // Fails when openssl does not finish within 60 s, crashes, or exits with a non-zero code.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1: %2")
                      .arg(arguments.join(QLatin1Char(' ')), QString::fromUtf8(process.readAllStandardError()));
        return false;
    }
    return true;
}

bool TestCertificates::generate()
{
    // -nodes leaves the private keys unencrypted, so the server can load them without a
    // passphrase.
    const QStringList rsa{QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes")};
    QFile extensions(path("server.ext"));
    // Failing to write server.ext returns false without setting m_error.
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                     "basicConstraints=CA:FALSE\n"
                     "keyUsage=digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n");
    extensions.close();

    // The relative file names resolve in m_dir because openssl runs there; certificates are valid
    // two days, and -CAcreateserial makes the serial file the signing step needs.
    const bool made = openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + rsa
                              + QStringList{QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"),
                                            QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                            QStringLiteral("-subj"), QStringLiteral("/CN=quillpost test CA")})
        && openssl(QStringList{QStringLiteral("req")} + rsa
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=localhost")})
        && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                    QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                    QStringLiteral("server.pem")})
        && openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + rsa
                   + QStringList{QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"),
                                 QStringLiteral("other-ca.key"), QStringLiteral("-out"), QStringLiteral("other-ca.pem"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=unrelated CA")});
    if (!made)
        return false;

    // Only ca.pem is copied into cadir, so the unrelated CA is not trusted through the directory;
    // rehash adds the hash-named links by which a CA directory is looked up.
    QDir(m_dir.path()).mkdir(QStringLiteral("cadir"));
    if (!QFile::copy(caFile(), QDir(caDir()).filePath(QStringLiteral("ca.pem"))))
        return false;
    return openssl({QStringLiteral("rehash"), caDir()});
}

/*
 * Keeps configuration passwords enciphered with AES-256-GCM under a 32-byte key stored in a file.
 * keyFilePath picks the file from QUILLPOST_KEY_FILE or the user's configuration directory.
 * readKey checks it with lstat, opens it without following links and checks the open descriptor
 * again, while createKey makes it exclusively with owner-only mode and random bytes. encrypt loads
 * or creates the key and returns base64 of a version byte, a fresh nonce, the ciphertext and the
 * tag; decipher reverses that and never creates a key. decryptPrefixedPassword chooses by a
 * leading letter between enciphered, base64 and clear forms, and SecretBytes wipes keys and clear
 * text when released.
 */
#include "InternalKeys.h"

#include "Exception.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A blob is laid out as a version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, so even
// an empty password gives 29 bytes.
constexpr int KeySize = 32;
constexpr int NonceSize = 12;
constexpr int TagSize = 16;
constexpr char FormatVersion = 1;
// Binds a ciphertext to this use, so that another AES-GCM blob under the same
// key cannot pass for a password.
constexpr char AssociatedData[] = "vestra password v1";

// Bytes that are wiped when released: key material and clear passwords.
class SecretBytes
{
public:
    explicit SecretBytes(QByteArray bytes = {})
        : m_bytes(std::move(bytes))
    {
    }
    // OPENSSL_cleanse zeroes the buffer in a way the compiler cannot drop; copying is deleted, so
    // each SecretBytes wipes its own buffer once.
    ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), static_cast<size_t>(m_bytes.size())); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    QByteArray& bytes() { return m_bytes; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(m_bytes.constData()); }
    int size() const { return static_cast<int>(m_bytes.size()); }

private:
    QByteArray m_bytes;
};

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Being [[noreturn]] lets the default case of decryptPrefixedPassword end without a return.
[[noreturn]] void fail(const QString& message)
{
    throw Exception(message);
}

QString systemError()
{
    // Reads errno as it is at the call, so it must run before anything else can change it.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The key guards the passwords, client secrets and refresh tokens of the
// configuration: like OpenSSH's StrictModes for its keys, the file must be
// the program's user's own regular file, not a symbolic link (which could
// lead anywhere), and neither readable nor writable by anyone else.
void checkKeyFile(const QString& path, const struct stat& status)
{
    // Only lstat can report a link; the status of an opened descriptor never does.
    if (S_ISLNK(status.st_mode))
        fail(QStringLiteral("The password key file [%1] is a symbolic link: refused, the key file must be a "
                            "regular file")
                 .arg(path));
    if (!S_ISREG(status.st_mode))
        fail(QStringLiteral("The password key file [%1] is not a regular file: refused").arg(path));
    if (status.st_uid != ::geteuid())
        fail(QStringLiteral("The password key file [%1] belongs to user %2, not to user %3 who runs the program: "
                            "refused")
                 .arg(path)
                 .arg(status.st_uid)
                 .arg(::geteuid()));
    // Any group or other bit refuses the file; a file of mode 644 is reported as "0644".
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        fail(QStringLiteral("The password key file [%1] is open to other users (mode %2): refused, it must be "
                            "readable and writable by its owner only (chmod 600)")
                 .arg(path)
                 .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0')));
}

bool readKey(const QString& path, SecretBytes& key)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status = {};
    // lstat reports a link as a link instead of its target. A missing file returns false so the
    // caller may create it; any other error throws.
    if (::lstat(nativePath.constData(), &status) != 0) {
        if (errno == ENOENT)
            return false;
        fail(QStringLiteral("Cannot read the password key file [%1]: %2").arg(path, systemError()));
    }
    checkKeyFile(path, status);

    // The file opened must be the one checked, not one put in its place since.
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes the open fail if a link was put at the path after the lstat.
    if (fd < 0)
        fail(QStringLiteral("Cannot read the password key file [%1]: %2").arg(path, systemError()));
    QFile file;
    // From here the file closes the descriptor on every way out.
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(QStringLiteral("Cannot read the password key file [%1]: %2").arg(path, file.errorString()));
    }
    struct stat opened = {};
    if (::fstat(file.handle(), &opened) != 0)
        fail(QStringLiteral("Cannot read the password key file [%1]: %2").arg(path, systemError()));
    // The same device and inode show that the descriptor is the file lstat checked; checking the
    // opened status again catches a mode or owner changed in between.
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
        fail(QStringLiteral("The password key file [%1] changed while it was read: refused").arg(path));
    checkKeyFile(path, opened);

    // One byte more than a key is asked for, so a longer file is caught: 33 bytes read, or fewer
    // than 32, are both refused.
    key.bytes() = file.read(KeySize + 1);
    if (key.size() != KeySize)
        fail(QStringLiteral("The password key file [%1] does not hold a key of %2 bytes").arg(path).arg(KeySize));
    return true;
}

// Creates the key file with fresh random bytes, unless another process has
// just created it, in which case its key is read.
void createKey(const QString& path, SecretBytes& key)
{
    const QString dir = QFileInfo(path).absolutePath();
    // Only a directory that this call creates is given owner-only permissions; an existing one
    // keeps its own.
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            fail(QStringLiteral("Cannot create the directory [%1] of the password key file").arg(dir));
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    const QByteArray nativePath = QFile::encodeName(path);
    // O_EXCL fails on any existing name, a symbolic link included.
    const int fd =
        ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // EEXIST means the file is already there, perhaps just made by another process; readKey
        // then reads and checks it. If it has vanished again, the creation fails.
        if (errno == EEXIST && readKey(path, key))
            return;
        fail(QStringLiteral("Cannot create the password key file [%1]: %2").arg(path, systemError()));
    }
    QFile file;
    // From here the file closes the descriptor on every way out.
    const bool opened = file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (!opened)
        ::close(fd);
    // Made with this mode and owner, unless a default ACL of the directory
    // gave it more.
    struct stat status = {};
    // Removing the new file keeps an empty one from being left behind, which every later readKey
    // would refuse for its size.
    if (!opened || ::fstat(file.handle(), &status) != 0) {
        ::unlink(nativePath.constData());
        fail(QStringLiteral("Cannot create the password key file [%1]").arg(path));
    }
    try {
        checkKeyFile(path, status);
    } catch (Exception&) {
        ::unlink(nativePath.constData());
        // The file is removed and the same exception rethrown.
        throw;
    }

    key.bytes().resize(KeySize);
    bool written = RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes().data()), KeySize) == 1;
    written = written && file.write(key.bytes()) == KeySize;
    // fsync comes first in the expression so it runs even when the random bytes or the write
    // failed; any failure removes the file so no partial key stays.
    written = (::fsync(file.handle()) == 0) && written;
    file.close();
    if (!written) {
        ::unlink(nativePath.constData());
        fail(QStringLiteral("Cannot write the password key file [%1]").arg(path));
    }
}

void loadKey(SecretBytes& key, bool createWhenMissing)
{
    const QString path = InternalKeys::keyFilePath();
    if (readKey(path, key))
        return;
    // Deciphering never creates a key, since a new key could not open any existing blob.
    if (!createWhenMissing)
        fail(QStringLiteral("The password key file [%1] does not exist: the enciphered password cannot be "
                            "deciphered (set QUILLPOST_KEY_FILE to the key that enciphered it)")
                 .arg(path));
    createKey(path, key);
}

QString decipher(const QString& encoded)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray& blob = decoded.decoded;
    // The size check comes first, so blob.at(0) is always in range; a value that is not strict
    // base64 fails decoded's test.
    if (!decoded || blob.size() < 1 + NonceSize + TagSize || blob.at(0) != FormatVersion)
        fail(QStringLiteral("The enciphered password is malformed"));

    SecretBytes key;
    // The key is loaded only after the format checks, so a malformed value is reported without
    // touching the key file.
    loadKey(key, false);

    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData() + 1);
    const auto* cipherText = nonce + NonceSize;
    // Example: a 45-byte blob holds 45 − 1 − 12 − 16 = 16 bytes of ciphertext, and GCM clear text
    // has the same length.
    const int cipherSize = static_cast<int>(blob.size()) - 1 - NonceSize - TagSize;
    const auto* tag = cipherText + cipherSize;

    CipherContext context(EVP_CIPHER_CTX_new());
    SecretBytes clear(QByteArray(cipherSize, Qt::Uninitialized));
    int length = 0;
    int finalLength = 0;
    // First the cipher, then the nonce length, then the key and nonce. The associated data goes in
    // through an update with no output buffer, its terminating NUL left out. Then come the clear
    // text, the expected tag, and Final, which fails when the tag does not match.
    const bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(AssociatedData),
                             static_cast<int>(sizeof AssociatedData - 1))
            == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(clear.bytes().data()), &length, cipherText,
                             cipherSize)
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, const_cast<unsigned char*>(tag)) == 1
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(clear.bytes().data()) + length,
                               &finalLength)
            == 1;
    if (!ok)
        fail(QStringLiteral("The enciphered password does not match the key of [%1]: it was altered or "
                            "enciphered with another key")
                 .arg(InternalKeys::keyFilePath()));
    // length plus finalLength is the number of clear bytes written.
    return QString::fromUtf8(clear.bytes().constData(), length + finalLength);
}

} // namespace

InternalKeys::InternalKeys(QObject* parent)
    : QObject(parent)
{
}

InternalKeys::~InternalKeys() = default;

QString InternalKeys::keyFilePath()
{
    const QString configured = qEnvironmentVariable("QUILLPOST_KEY_FILE");
    // A non-empty QUILLPOST_KEY_FILE wins; otherwise the file lies under the generic configuration
    // location, ~/.config on a default Linux setup.
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/quillpost/password.key");
}

void InternalKeys::encrypt(const QString& clear, QString& out)
{
    SecretBytes key;
    loadKey(key, true);

    SecretBytes plain(clear.toUtf8());
    // Example: the 6-byte password "secret" gives a 35-byte blob, 48 base64 characters.
    QByteArray blob(1 + NonceSize + plain.size() + TagSize, Qt::Uninitialized);
    blob[0] = FormatVersion;
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + 1);
    auto* cipherText = nonce + NonceSize;

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // A random nonce per call makes two encipherings of one password differ; the tag is written
    // right after the ciphertext.
    const bool ok = context && RAND_bytes(nonce, NonceSize) == 1
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(AssociatedData),
                             static_cast<int>(sizeof AssociatedData - 1))
            == 1
        && EVP_EncryptUpdate(context.get(), cipherText, &length, plain.data(), plain.size()) == 1
        && EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, cipherText + length + finalLength) == 1;
    if (!ok)
        fail(QStringLiteral("The password could not be enciphered"));
    // The result carries no form letter; decryptPrefixedPassword expects "E" in front of it.
    out = QString::fromLatin1(blob.toBase64());
}

QString InternalKeys::decryptPrefixedPassword(const QString& prefixed)
{
    if (prefixed.isEmpty())
        fail(QStringLiteral("Empty prefixed password: a form letter E, B or C is expected"));
    // The first character picks the form and the rest is the value: "C" returns it as it is, and
    // "B" base64-decodes it to UTF-8, so "Bc2VjcmV0" gives "secret".
    const QString value = prefixed.mid(1);
    switch (prefixed.at(0).unicode()) {
    case 'E':
        return decipher(value);
    case 'B': {
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail(QStringLiteral("The base64 password is malformed"));
        return QString::fromUtf8(decoded.decoded);
    }
    case 'C':
        return value;
    default:
        fail(QStringLiteral("Unknown password form: the first letter must be E, B or C"));
    }
}

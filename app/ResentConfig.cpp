/*
 * Reads one JSON configuration file into a ResentConfig and checks every key it takes, throwing an
 * Exception whose text starts with the fixed load prefix at the first bad value. load and reloaded
 * both go through read; a reload re-reads the same file but keeps the single-pass flag and every
 * SMTP server and authentication setting of the configuration it replaces. Addresses are parsed
 * into lists per role that the configuration owns and frees when destroyed, and the envelope and
 * session settings are derived last from the finished configuration. makeOAuthTokenSource builds
 * the token source the SMTP sessions use, and toString reports the settings without showing any
 * secret.
 */
#include "ResentConfig.h"

#include "BundleText.h"
#include "SessionSettings.h"

#include <DmarcLookup.h>
#include <EmailHelper.h>
#include <Exception.h>
#include <InternalKeys.h>
#include <OAuthEndpoint.h>
#include <OAuthTokenClient.h>
#include <OAuthTokenCommand.h>
#include <SmtpConfig.h>
#include <Text.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaEnum>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// A fixed text that tests and scripts read: it stays as it is whatever the
// loading function is called.
QString loadPrefix()
{
    return QStringLiteral("bool ResentConfig::loadConfig() -> ");
}

// Every refusal during a load goes through here. The configuration being built is held by a
// unique_ptr in read, so the throw frees it, and the caller never sees one that is only half
// filled.
[[noreturn]] void failLoad(const QString& message)
{
    throw Exception(loadPrefix() + message);
}

// Builds the message for an integer outside its range, with the condition given as text such as ">
// 0 && < 61".
QString illegalInteger(const QString& name, int value, const QString& condition)
{
    return bundleText("IllegalIntegerParameter").arg(name, QString::number(value), condition);
}

// A missing path gives false, as does a file or a directory the process cannot read.
bool isReadableDirectory(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isDir() && info.isReadable();
}

// Whether a scan of source, recursive or not, could reach dir: dir is source
// itself or lies under it, and no hidden directory (never scanned) is on the
// way.
bool isScannedWith(const QString& dir, const QString& source)
{
    // Both paths are made canonical first, so links and "." or ".." parts cannot hide where dir
    // lies. dir has already been checked to exist. With source /a, dir /a gives ".", /a/b gives
    // "b", /a/b/.x gives "b/.x", and /c gives "../c".
    const QString relative =
        QDir(QFileInfo(source).canonicalFilePath()).relativeFilePath(QFileInfo(dir).canonicalFilePath());
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // An empty or "." result means dir is the source directory itself, which every scan reaches.
    if (parts.isEmpty() || parts.first() == QLatin1String("."))
        return true;
    // A part that starts with a dot stops the scan. ".." counts too, so a directory outside the
    // source, such as "../c", gives false.
    for (const QString& part : parts) {
        if (part.startsWith(QLatin1Char('.')))
            return false;
    }
    return true;
}

// Same checks as isReadableDirectory, but for a plain file.
bool isReadableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isReadable();
}

// A JSON number as an int: a fractional value, or one beyond the int range,
// gives 0 and is refused by the range checks.
int wholeNumber(const QJsonValue& value)
{
    // Example: waitingTime 2.5 gives 0 here, which setTimeBeforeNewLoop then refuses because it is
    // below 1.
    return value.toInt(0);
}

EmailTransport::Transport transportFromWord(const QString& word)
{
    // Case does not matter: "START_TLS" gives start_tls. Any word not listed here gives clear.
    const QString lower = word.toLower();
    if (lower == QLatin1String("start_tls"))
        return EmailTransport::start_tls;
    if (lower == QLatin1String("submission"))
        return EmailTransport::submission;
    return EmailTransport::clear;
}

EmailAuthMode::AuthMode authModeFromWord(const QString& word)
{
    // Compared in lower case, and the words carry no dash: "CramMD5" gives cram_md5. Any word not
    // listed here gives plain.
    const QString lower = word.toLower();
    if (lower == QLatin1String("xoauth2"))
        return EmailAuthMode::xoauth2;
    if (lower == QLatin1String("oauthbearer"))
        return EmailAuthMode::oauthbearer;
    if (lower == QLatin1String("crammd5"))
        return EmailAuthMode::cram_md5;
    if (lower == QLatin1String("digestmd5"))
        return EmailAuthMode::digest_md5;
    if (lower == QLatin1String("gssapi"))
        return EmailAuthMode::gss_api;
    if (lower == QLatin1String("login"))
        return EmailAuthMode::login;
    if (lower == QLatin1String("md5"))
        return EmailAuthMode::md5;
    return EmailAuthMode::plain;
}

verboseMode verboseModeFromValue(const QJsonValue& value)
{
    // A value that is not a string reads as no word at all, and so as VerboseNone, just like an
    // unknown word.
    const QString word = value.toString().trimmed().toLower();
    if (word == QLatin1String("commands"))
        return DialogOnly;
    if (word == QLatin1String("all"))
        return FullVerbose;
    return VerboseNone;
}

// The first letter of a secret in its prefixed form: "E" enciphered, "B"
// base64, "C" clear.
bool hasFormLetter(const QString& prefixed)
{
    // Only the first letter is checked here. Whether the rest can be decoded is left to
    // InternalKeys::decryptPrefixedPassword.
    return !prefixed.isEmpty() && QStringLiteral("EBC").contains(prefixed.front());
}

// The keys of the token endpoint, beside "oauthTokenUrl".
const char* const OAuthEndpointKeys[] = {"oauthClientId", "oauthClientSecret", "oauthRefreshToken", "oauthScope",
                                         "oauthCACertFile"};

// Names the key and what is wrong with it. Callers pass only a description of the problem, never
// the value itself.
[[noreturn]] void failOAuthKey(const QString& key, const QString& problem)
{
    failLoad(bundleText("OAuthKeyInvalid").arg(key, problem));
}

// The text of a key, or nothing when the key is absent or null; any other
// type is refused (its value never shown: it may be a secret).
std::optional<QString> oauthText(const QJsonObject& root, const QString& key)
{
    // The key may be absent. If it is present with a value of another type, the load fails.
    const QJsonValue value = root.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // An empty second argument keeps the value out of the message.
    if (!value.isString())
        failLoad(bundleText("IllegalJsonValue").arg(key, QString()));
    return value.toString();
}

// The clear form of a prefixed secret, which must not be empty.
QString clearSecret(const QString& key, const QString& prefixed)
{
    // The form letter is checked before decoding, so a secret written in plain text without a
    // prefix is refused instead of being passed to the decoder.
    if (!hasFormLetter(prefixed))
        failOAuthKey(key, bundleText("IllegalPasswordFormat"));
    QString clear;
    try {
        clear = InternalKeys::decryptPrefixedPassword(prefixed);
    } catch (Exception& e) {
        failOAuthKey(key, e.detail());
    }
    // A secret that decodes to nothing is refused, so a key that is present always gives the token
    // client a usable value.
    if (clear.isEmpty())
        failOAuthKey(key, bundleText("OAuthEmptyValue"));
    return clear;
}

// The program and its arguments of "oauthTokenCommand".
QStringList commandOf(const QJsonValue& value)
{
    // A value that is not an array reads as an empty one. That gives an empty result, which the
    // caller refuses.
    const QJsonArray array = value.toArray();
    QStringList command;
    for (const QJsonValue& part : array) {
        // A single part that is not a string spoils the whole command: an empty list is returned.
        if (!part.isString())
            return {};
        command.append(part.toString());
    }
    // The first element is the program. An empty program name is refused like an empty array.
    if (command.isEmpty() || command.first().isEmpty())
        return {};
    return command;
}

// A JSON value as the file writes it: 2.5, "4", true.
QString jsonText(const QJsonValue& value)
{
    // The value is wrapped in a one-element array and written compactly, then the brackets are
    // stripped off. The string "4" becomes ["4"] and is shown as "4" with its quotes; 2.5 becomes
    // [2.5] and is shown as 2.5.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The whole number of key, from min to max, or fallback when the key is
// absent or null. Any other value is refused, shown as the file writes it.
int boundedNumber(const QJsonObject& root, const QString& key, int fallback, int min, int max, const QString& condition)
{
    // An absent or null key takes the fallback. The fallback is not range-checked, so it may lie
    // outside min to max.
    const QJsonValue value = root.value(key);
    if (value.isUndefined() || value.isNull())
        return fallback;
    // A string such as "4" is refused here, even though it holds digits; the message shows it with
    // its quotes.
    if (!value.isDouble())
        failLoad(bundleText("IllegalJsonValue").arg(key, jsonText(value)));
    const double number = value.toDouble();
    // Example with min 1: 2.5 is refused for being fractional, 0 for being below min, and max+1
    // for being above max. All three are shown as the file writes them.
    if (number != std::floor(number) || number < min || number > max)
        failLoad(bundleText("IllegalIntegerParameter").arg(key, jsonText(value), condition));
    return int(number);
}

// In minutes, like the value setTimeBeforeNewLoop takes.
constexpr int DefaultWaitingTime = 5;
// In seconds, for smtpStallTimeout.
constexpr int MaxStallTimeout = 3600;
// In seconds; read converts oauthTimeout to milliseconds.
constexpr int MaxOAuthTimeout = 600;

bool isControl(QChar c)
{
    // Characters of the Cc category, such as CR, LF and tab.
    return c.category() == QChar::Other_Control;
}

// The text with its control characters written as "\x0d", for a message.
QString withVisibleControls(const QString& text)
{
    // Each control character becomes \x followed by two lowercase hex digits. "a\nb" is shown as
    // a\x0ab; other characters stay as they are.
    QString shown;
    for (const QChar c : text)
        shown += isControl(c) ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return shown;
}

} // namespace

ResentConfig::ResentConfig() = default;

ResentConfig::~ResentConfig()
{
    // The address lists and the addresses in them belong to this configuration alone, so they are
    // freed here.
    EmailHelper::purgeRecipientsMap(m_addressing);
}

std::unique_ptr<ResentConfig> ResentConfig::load(const QString& path)
{
    // No previous configuration: every key is read from the file, including the SMTP ones.
    return read(path, nullptr);
}

std::unique_ptr<ResentConfig> ResentConfig::reloaded() const
{
    // kept is only read. If the reload fails, this configuration stays exactly as it was, and the
    // caller can go on using it.
    return read(m_configFile, this);
}

std::unique_ptr<ResentConfig> ResentConfig::read(const QString& path, const ResentConfig* kept)
{
    auto config = std::make_unique<ResentConfig>();
    config->m_configFile = path;

    // Refused before any file access: an empty path names no file.
    if (path.isEmpty())
        failLoad(bundleText("NoConfigFile"));
    const QFileInfo info(path);
    // Checked before opening, so a directory or an unreadable file gets a clearer message than
    // open would give.
    if (!info.exists() || !info.isReadable() || !info.isFile())
        failLoad(bundleText("CannotReadFile").arg(path));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text | QIODevice::ExistingOnly))
        failLoad(bundleText("CannotOpenFile").arg(path, file.errorString()));
    const QByteArray content = file.readAll();
    file.close();

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    // The message gives the byte offset where parsing stopped.
    if (error.error != QJsonParseError::NoError)
        failLoad(bundleText("JsonParsingError").arg(path, error.errorString(), QString::number(error.offset)));
    if (!document.isObject())
        failLoad(bundleText("BadJsonFormat"));
    const QJsonObject root = document.object();

    // The source directory is the one key with no default. It must also be writable, not just
    // readable.
    const QJsonValue source = root.value(QLatin1String("source"));
    if (!source.isString())
        failLoad(bundleText("UndefinedJsonProperty").arg(QStringLiteral("source")));
    const QString sourcePath = source.toString();
    const QFileInfo sourceInfo(sourcePath);
    if (!sourceInfo.exists() || !sourceInfo.isDir() || !sourceInfo.isReadable() || !sourceInfo.isWritable())
        failLoad(bundleText("IllegalSourcePath").arg(sourcePath));
    config->m_sourcePath = sourcePath;

    // A value that is not a number takes the default of 5 minutes. A number goes through
    // setTimeBeforeNewLoop, whose Exception carries that setter's own prefix, not the load prefix.
    const QJsonValue waitingTime = root.value(QLatin1String("waitingTime"));
    config->setTimeBeforeNewLoop(waitingTime.isDouble() ? wholeNumber(waitingTime) : DefaultWaitingTime);
    // On a reload the single-pass flag stays as the service started, whatever the file now says.
    config->m_oneShot = kept ? kept->m_oneShot : root.value(QLatin1String("oneShot")).toBool(false);
    config->m_recursive = root.value(QLatin1String("recursive")).toBool(false);
    config->m_deleteAfterSending = root.value(QLatin1String("delete")).toBool(false);
    const QJsonValue minFileAge = root.value(QLatin1String("minFileAge"));
    // In seconds, from 0 to 3600. A value that is not a number means no minimum age.
    config->setMinFileAge(minFileAge.isDouble() ? wholeNumber(minFileAge) : 0);
    config->m_immediatePickup = root.value(QLatin1String("immediatePickup")).toBool(false);
    const QJsonValue refusedDir = root.value(QLatin1String("failedDir"));
    // Only a string is taken. A value of another type leaves no refused directory and is not
    // reported.
    if (refusedDir.isString()) {
        const QString dir = refusedDir.toString();
        const QFileInfo info(dir);
        // The directory must exist, be a directory and be writable; it is checked once here, at
        // load time.
        if (!info.exists() || !info.isDir() || !info.isWritable())
            failLoad(bundleText("IllegalRefusedDir").arg(dir));
        // Moved there, a refused message would be found and sent again.
        if (isScannedWith(dir, sourcePath))
            failLoad(bundleText("RefusedDirInSource").arg(dir, sourcePath));
        config->m_refusedDir = dir;
    }
    // Whether the directory can be written to shows at each write: a file
    // the service cannot write stops no message.
    const QJsonValue metricsFile = root.value(QLatin1String("metricsFile"));
    // The metrics file is optional, but if the key is present it must be a string.
    if (metricsFile.isString()) {
        const QString file = metricsFile.toString();
        // A relative path would follow the working directory of whoever
        // started the service, not the configuration.
        if (!file.isEmpty() && QDir::isRelativePath(file))
            failLoad(bundleText("MetricsFileRelative").arg(file));
        // Checked after the relative-path test, so an empty name gets the general message. A name
        // whose parent directory does not exist is refused too.
        if (file.isEmpty() || !QFileInfo(QFileInfo(file).absolutePath()).isDir())
            failLoad(bundleText("IllegalMetricsFile").arg(file));
        config->m_metricsFile = file;
    } else if (!metricsFile.isUndefined() && !metricsFile.isNull()) {
        failLoad(bundleText("IllegalJsonValue").arg(QStringLiteral("metricsFile"), jsonText(metricsFile)));
    }
    // The label that tells this service's series from those of the other
    // services writing into the same collector directory.
    config->m_serviceName = QFileInfo(path).completeBaseName();
    // Without this key the name comes from the configuration file: "/etc/relay.conf.json" gives
    // "relay.conf", everything before the last dot.
    const QJsonValue serviceName = root.value(QLatin1String("serviceName"));
    if (!serviceName.isUndefined() && !serviceName.isNull()) {
        const QString name = serviceName.toString();
        // Every character must be printable and none may be a double quote.
        const bool printable =
            std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.isPrint() && c != QLatin1Char('"'); });
        // A value that is not a string reads as empty text, so it fails the same test as a name
        // made only of blanks.
        if (!serviceName.isString() || name.trimmed().isEmpty() || !printable)
            failLoad(bundleText("IllegalJsonValue").arg(QStringLiteral("serviceName"), jsonText(serviceName)));
        config->m_serviceName = name;
    }
    // The pace suits the relay, not the server's identity: a reload may
    // change it, for the next cycle.
    const auto below = [](int max) { return QStringLiteral("> 0 && < %1").arg(max + 1); };
    // smtpSessions defaults to 1. The other two keys default to 0, which lies below their minimum
    // of 1 and which toString shows as None.
    config->m_smtpSessions =
        boundedNumber(root, QStringLiteral("smtpSessions"), 1, 1, MaxSmtpSessions, below(MaxSmtpSessions));
    config->m_maxMessagesPerMinute = boundedNumber(root, QStringLiteral("maxMessagesPerMinute"), 0, 1,
                                                   MaxMessagesPerMinute, below(MaxMessagesPerMinute));
    config->m_maxRetryHours =
        boundedNumber(root, QStringLiteral("maxRetryHours"), 0, 1, MaxRetryHours, below(MaxRetryHours));

    // Each call returns whether its key gave at least one address. Either an SMTP sender or a
    // Resent-From author is enough to pass this check.
    const bool hasSender = config->readAddressList(root, QStringLiteral("smtpSender"), EmailRecipient::sender);
    const bool hasAuthor = config->readAddressList(root, QStringLiteral("resentFrom"), EmailRecipient::from);
    if (!hasSender && !hasAuthor)
        failLoad(bundleText("NoSender"));
    config->readAddressList(root, QStringLiteral("resentReplyTo"), EmailRecipient::replyto);
    config->readAddressList(root, QStringLiteral("resentTo"), EmailRecipient::to);
    config->readAddressList(root, QStringLiteral("resentCc"), EmailRecipient::cc);
    config->readAddressList(root, QStringLiteral("resentBcc"), EmailRecipient::bcc);
    // Every message would fail and stay: refused now rather than at each
    // cycle.
    if (EmailHelper::recipientsOnlyToList(config->m_addressing).isEmpty())
        failLoad(bundleText("NoRecipientConfigured"));
    // Run after the address lists are read, because without ownDomains the default own domains
    // come from the from and sender addresses.
    config->readFromRewrite(root);

    // A reload must not change the server under a running engine.
    if (kept)
        config->keepSmtpSettings(*kept);
    else
        config->readSmtpSettings(root);

    // Only a string is taken. It is checked here so that the refusal carries the load prefix, and
    // the setter then checks it again.
    const QJsonValue caDir = root.value(QLatin1String("CACertsDir"));
    if (caDir.isString()) {
        const QString dirPath = caDir.toString();
        if (!isReadableDirectory(dirPath))
            failLoad(bundleText("IllegalCACertsDir").arg(dirPath));
        config->setDirOfCACerts(dirPath);
    }
    const QJsonValue caFile = root.value(QLatin1String("CACertFile"));
    if (caFile.isString()) {
        const QString filePath = caFile.toString();
        if (!isReadableFile(filePath))
            failLoad(bundleText("IllegalCACertFile").arg(filePath));
        config->setFileOfCACert(filePath);
    }

    // Without the key, the member keeps its default from construction.
    const QJsonValue verbose = root.value(QLatin1String("verbose"));
    if (!verbose.isUndefined() && !verbose.isNull())
        config->m_verboseMode = verboseModeFromValue(verbose);

    // Both are derived last, from the finished addresses and settings. A reload therefore never
    // uses values left over from the configuration it replaces.
    config->m_envelope = SmtpEnvelope::of(config->m_addressing);
    config->m_smtpSettings = sessionSettings(*config);
    return config;
}

// Only called on the first load. The host, port and transport keys are required.
void ResentConfig::readSmtpSettings(const QJsonObject& root)
{
    const QJsonValue host = root.value(QLatin1String("smtpHost"));
    if (!host.isString())
        failLoad(bundleText("UndefinedJsonProperty").arg(QStringLiteral("smtpHost")));
    m_smtpHost = host.toString();

    const QJsonValue port = root.value(QLatin1String("smtpPort"));
    if (!port.isDouble())
        failLoad(bundleText("UndefinedJsonProperty").arg(QStringLiteral("smtpPort")));
    // The port 2.5 reads as 0 here, so the message shows 0, not the value the file wrote.
    const int portNumber = wholeNumber(port);
    if (portNumber < 1 || portNumber > 65535)
        failLoad(illegalInteger(QStringLiteral("smtpPort"), portNumber, QStringLiteral("> 0 && < 65536")));
    m_smtpPort = quint16(portNumber);

    const QJsonValue transport = root.value(QLatin1String("smtpTransport"));
    if (!transport.isString())
        failLoad(bundleText("UndefinedJsonProperty").arg(QStringLiteral("smtpTransport")));
    // Any word that is not recognised gives clear transport; it is not refused.
    m_smtpTransport = transportFromWord(transport.toString());

    const QJsonValue authentication = root.value(QLatin1String("smtpAuthentication"));
    // An absent or null key means no authentication. A value that is not a string is refused, and
    // its toString is empty, so the message shows no value.
    if (authentication.isUndefined() || authentication.isNull())
        m_smtpAuthentication = EmailAuthMode::none;
    else if (authentication.isString())
        m_smtpAuthentication = authModeFromWord(authentication.toString());
    else
        failLoad(bundleText("IllegalJsonValue").arg(QStringLiteral("smtpAuthentication"), authentication.toString()));

    // A user or password of another type is ignored, and the value stays unset.
    const QJsonValue user = root.value(QLatin1String("smtpUser"));
    if (user.isString())
        m_smtpUser = user.toString();
    const QJsonValue password = root.value(QLatin1String("smtpPassword"));
    // The setter throws its own Exception, and any Exception from the decoding passes through
    // unchanged, without the load prefix.
    if (password.isString())
        setSmtpPassword(password.toString());

    const QJsonValue stall = root.value(QLatin1String("smtpStallTimeout"));
    // A value that is not a number takes SmtpConfig's default. Either way the result must lie
    // between 1 and 3600 seconds.
    const int stallSeconds = stall.isDouble() ? wholeNumber(stall) : SmtpConfig::DefaultStallTimeout;
    if (stallSeconds < 1 || stallSeconds > MaxStallTimeout)
        failLoad(illegalInteger(QStringLiteral("smtpStallTimeout"), stallSeconds, QStringLiteral("> 0 && < 3601")));
    m_smtpStallTimeout = stallSeconds;

    // The name is checked by SmtpConfig, and any control characters in it are shown escaped in the
    // message.
    const QJsonValue ehlo = root.value(QLatin1String("smtpEhloName"));
    if (ehlo.isString()) {
        if (!SmtpConfig::isEhloNameValid(ehlo.toString()))
            failLoad(bundleText("IllegalEhloName").arg(withVisibleControls(ehlo.toString())));
        m_smtpEhloName = ehlo.toString();
    }

    // Must come last, because the OAuth rules depend on the authentication mode, the user and the
    // password read above.
    readOAuthSettings(root);
}

void ResentConfig::readOAuthSettings(const QJsonObject& root)
{
    // The mode as it appears in messages, for example "smtpAuthentication=xoauth2", built from the
    // enum key name.
    const QString mode =
        QStringLiteral("smtpAuthentication=%1")
            .arg(QString::fromLatin1(QMetaEnum::fromType<EmailAuthMode::AuthMode>().valueToKey(m_smtpAuthentication)));
    // A key counts as set whenever it is present and not null, whatever its type.
    const auto isSet = [&root](const char* key) {
        const QJsonValue value = root.value(QLatin1String(key));
        return !value.isUndefined() && !value.isNull();
    };
    // Keys that would do nothing are refused rather than ignored: the
    // administrator believes them in force.
    const auto refuseSet = [&isSet](const char* key, const QString& without) {
        if (isSet(key))
            failLoad(bundleText("OAuthKeyUnused").arg(QString::fromLatin1(key), without));
    };
    // Without a bearer-token mode, every OAuth key is refused, even when its value would be valid.
    if (!SmtpConfig::usesBearerToken(m_smtpAuthentication)) {
        refuseSet("oauthTokenUrl", mode);
        refuseSet("oauthTokenCommand", mode);
        refuseSet("oauthTimeout", mode);
        for (const char* key : OAuthEndpointKeys)
            refuseSet(key, mode);
        return;
    }

    // If the key is present it must be a string; this check happens before the test for two token
    // sources.
    const std::optional<QString> url = oauthText(root, QStringLiteral("oauthTokenUrl"));
    const bool hasCommand = isSet("oauthTokenCommand");
    // There must be exactly one token source: either the URL or the command.
    if (url && hasCommand)
        failLoad(bundleText("OAuthTwoTokenSources"));
    if (!url && !hasCommand)
        failLoad(bundleText("OAuthNoTokenSource").arg(mode));
    // The longest wait for a token, of the endpoint or of the command.
    const int timeoutMs = 1000
        * boundedNumber(root, QStringLiteral("oauthTimeout"), OAuthTokenCommand::DefaultTimeoutMs / 1000, 1,
                        MaxOAuthTimeout, QStringLiteral("> 0 && < %1").arg(MaxOAuthTimeout + 1));
    // XOAUTH2's user, OAUTHBEARER's authorization identity (RFC 7628).
    if (!m_smtpUser || m_smtpUser->isEmpty())
        failLoad(bundleText("OAuthKeyRequired").arg(QStringLiteral("smtpUser"), mode));
    // The bearer modes take no password, so a configured one is refused rather than left unused.
    if (m_smtpPassword)
        failLoad(bundleText("OAuthKeyUnused").arg(QStringLiteral("smtpPassword"), mode));

    if (hasCommand) {
        // The command replaces the endpoint entirely, so every endpoint key is refused next to it.
        for (const char* key : OAuthEndpointKeys)
            refuseSet(key, QStringLiteral("oauthTokenCommand"));
        const QStringList command = commandOf(root.value(QLatin1String("oauthTokenCommand")));
        // Refused when the value is not an array, has a part that is not a string, or has an empty
        // program name.
        if (command.isEmpty())
            failOAuthKey(QStringLiteral("oauthTokenCommand"), bundleText("OAuthCommandNotArray"));
        // Only the command and the timeout are filled in. An oauthTimeout of 30 gives 30000 ms;
        // without the key, the command's default is used, rounded down to whole seconds.
        m_oauth = OAuthSettings{command, {}, {}, {}, {}, {}, {}, timeoutMs};
        return;
    }

    const std::optional<QString> clientId = oauthText(root, QStringLiteral("oauthClientId"));
    const std::optional<QString> secret = oauthText(root, QStringLiteral("oauthClientSecret"));
    const std::optional<QString> refreshToken = oauthText(root, QStringLiteral("oauthRefreshToken"));
    const std::optional<QString> scope = oauthText(root, QStringLiteral("oauthScope"));
    const std::optional<QString> caFile = oauthText(root, QStringLiteral("oauthCACertFile"));
    // url is set here, because the command branch has already returned.
    const QString problem = OAuthEndpoint::urlProblem(*url, OAuthEndpoint::Token);
    if (!problem.isEmpty())
        failOAuthKey(QStringLiteral("oauthTokenUrl"), problem);
    // A client id that is present but empty is refused, the same as a missing one.
    if (!clientId || clientId->isEmpty())
        failLoad(bundleText("OAuthKeyRequired").arg(QStringLiteral("oauthClientId"), QStringLiteral("oauthTokenUrl")));
    // The file is checked for readability now, so the problem does not show up only at the first
    // token request.
    if (caFile && !isReadableFile(*caFile))
        failOAuthKey(QStringLiteral("oauthCACertFile"), bundleText("FileNotReachable").arg(*caFile));
    OAuthSettings oauth;
    oauth.tokenUrl = *url;
    oauth.clientId = *clientId;
    // The client secret and the refresh token are optional. Without a refresh token, toString
    // reports the client-credentials grant.
    if (secret)
        oauth.clientSecret = clearSecret(QStringLiteral("oauthClientSecret"), *secret);
    if (refreshToken)
        oauth.refreshToken = clearSecret(QStringLiteral("oauthRefreshToken"), *refreshToken);
    oauth.scope = scope.value_or(QString());
    oauth.caCertFile = caFile.value_or(QString());
    oauth.timeoutMs = timeoutMs;
    m_oauth = std::move(oauth);
}

// ResendScheduler builds this once, in its constructor, so the token source and its tokens outlive
// every reload. Without OAuth settings the result is null.
std::shared_ptr<OAuthTokenSource> ResentConfig::makeOAuthTokenSource() const
{
    if (!m_oauth)
        return nullptr;
    // A non-empty command means the settings came from oauthTokenCommand; otherwise they came from
    // the token endpoint.
    if (!m_oauth->command.isEmpty()) {
        auto command = std::make_shared<OAuthTokenCommand>(m_oauth->command);
        command->setTimeout(m_oauth->timeoutMs);
        return command;
    }
    auto client = std::make_shared<OAuthTokenClient>(m_oauth->tokenUrl, m_oauth->clientId);
    client->setClientSecret(m_oauth->clientSecret);
    client->setRefreshToken(m_oauth->refreshToken);
    client->setScope(m_oauth->scope);
    client->setCACertFile(m_oauth->caCertFile);
    // The connect phase waits at most OAuthEndpoint's default connect time, and a shorter
    // oauthTimeout shortens it too. The whole request gets the full timeout.
    client->setTimeouts(qMin(m_oauth->timeoutMs, OAuthEndpoint::DefaultConnectTimeoutMs), m_oauth->timeoutMs);
    return client;
}

// A grant that has no case of its own leaves the switch, as Command does, and gets the command's
// name.
QString ResentConfig::oauthGrantName(const OAuthTokenSource& source)
{
    switch (source.grant()) {
    case OAuthTokenSource::ClientCredentials:
        return bundleText("OAuthGrantClientCredentials");
    case OAuthTokenSource::RefreshToken:
        return bundleText("OAuthGrantRefreshToken");
    case OAuthTokenSource::Command:
        break;
    }
    return bundleText("OAuthGrantCommand");
}

// The endpoint's host for a token client, the program for a command, and empty text for any other
// kind of source.
QString ResentConfig::oauthOrigin(const OAuthTokenSource& source)
{
    if (const auto* client = dynamic_cast<const OAuthTokenClient*>(&source))
        return client->endpoint().host();
    if (const auto* command = dynamic_cast<const OAuthTokenCommand*>(&source))
        return command->program();
    return QString();
}

// Copies every server and authentication field, including OAuth. The CA certificate settings and
// the verbose mode are not among them, so a reload reads those again.
void ResentConfig::keepSmtpSettings(const ResentConfig& kept)
{
    m_smtpHost = kept.m_smtpHost;
    m_smtpPort = kept.m_smtpPort;
    m_smtpTransport = kept.m_smtpTransport;
    m_smtpAuthentication = kept.m_smtpAuthentication;
    m_smtpUser = kept.m_smtpUser;
    m_smtpPassword = kept.m_smtpPassword;
    m_smtpStallTimeout = kept.m_smtpStallTimeout;
    m_smtpEhloName = kept.m_smtpEhloName;
    m_oauth = kept.m_oauth;
}

// An absent or null key adds no list and returns false.
bool ResentConfig::readAddressList(const QJsonObject& root, const QString& key, EmailRecipient::Recipient role)
{
    const QJsonValue value = root.value(key);
    if (value.isUndefined() || value.isNull())
        return false;
    // An array or a number would be addresses lost without a word.
    if (!value.isString())
        failLoad(bundleText("IllegalJsonValue").arg(key, jsonText(value)));
    // A line break inside an address would end the SMTP command that carries
    // it and start one of the text's own.
    const QString text = value.toString();
    // Any control character refuses the whole list, and the message shows it escaped.
    if (std::any_of(text.cbegin(), text.cend(), isControl))
        failLoad(bundleText("IllegalAddressList").arg(key, bundleText("IllegalEmail").arg(withVisibleControls(text))));
    QList<FullEmailAddress*>* list = nullptr;
    try {
        // A parse error is reported with the key it came from and the parser's own detail.
        list = stringToFullEmailAddesses(text);
    } catch (const Exception& e) {
        failLoad(bundleText("IllegalAddressList").arg(key, e.detail()));
    }
    // A text that parses to no address inserts nothing and counts as a missing key.
    if (!list)
        return false;
    // Read once per role, into a configuration that held none.
    m_addressing.insert(role, list);
    return true;
}

// The caller takes ownership of the list returned. An empty list is freed here, and null is
// returned instead.
QList<FullEmailAddress*>* ResentConfig::stringToFullEmailAddesses(const QString& text)
{
    std::unique_ptr<QList<FullEmailAddress*>> list(EmailHelper::parseAddressList(text));
    if (list->isEmpty())
        return nullptr;
    return list.release();
}

// From 1 to 60 minutes; the message calls the value timeMn.
void ResentConfig::setTimeBeforeNewLoop(int minutes)
{
    const QString prefix = QStringLiteral("void ResentConfig::setTimeBeforeNewLoop(int) -> ");
    if (minutes < 1 || minutes > 60)
        throw Exception(prefix + illegalInteger(QStringLiteral("timeMn"), minutes, QStringLiteral("> 0 && < 61")));
    m_timeBeforeNewLoop = minutes;
}

// Only the form letter is checked before decoding; an error from decoding propagates as it is.
void ResentConfig::setSmtpPassword(const QString& prefixed)
{
    // The refused value is left out of the prefix: it may be the password.
    const QString prefix =
        QStringLiteral("void ResentConfig::setSmtpPassword(const QString&=%1)").arg(QString()) + QStringLiteral(" -> ");
    if (!hasFormLetter(prefixed))
        throw Exception(prefix + bundleText("IllegalPasswordFormat"));
    m_smtpPassword = InternalKeys::decryptPrefixedPassword(prefixed);
}

// From 0 to 3600 seconds; 0 lets every file go, whatever its age.
void ResentConfig::setMinFileAge(int seconds)
{
    const QString prefix = QStringLiteral("void ResentConfig::setMinFileAge(int) -> ");
    if (seconds < 0 || seconds > 3600)
        throw Exception(prefix
                        + illegalInteger(QStringLiteral("minFileAge"), seconds, QStringLiteral(">= 0 && < 3601")));
    m_minFileAge = seconds;
}

// Same range as the check in readSmtpSettings, so a value that loads is also one this setter
// accepts.
void ResentConfig::setSmtpStallTimeout(int seconds)
{
    const QString prefix = QStringLiteral("void ResentConfig::setSmtpStallTimeout(int) -> ");
    if (seconds < 1 || seconds > MaxStallTimeout)
        throw Exception(prefix
                        + illegalInteger(QStringLiteral("smtpStallTimeout"), seconds, QStringLiteral("> 0 && < 3601")));
    m_smtpStallTimeout = seconds;
}

// The prefix of the message shows the directory that was refused.
void ResentConfig::setDirOfCACerts(const QString& dir)
{
    const QString prefix = QStringLiteral("void ResentConfig::setDirOfCACerts(const QString&=%1) -> ").arg(dir);
    if (!isReadableDirectory(dir))
        throw Exception(prefix + bundleText("DirNotReachable").arg(dir));
    m_dirOfCACerts = dir;
}

// The prefix of the message shows the file that was refused.
void ResentConfig::setFileOfCACert(const QString& file)
{
    const QString prefix = QStringLiteral("void ResentConfig::setFileOfCACert(const QString&=%1) -> ").arg(file);
    if (!isReadableFile(file))
        throw Exception(prefix + bundleText("FileNotReachable").arg(file));
    m_fileOfCACert = file;
}

// Refuses an invalid address before anything changes, so a failed call leaves the addressing as it
// was.
void ResentConfig::appendEmailToAddressing(FullEmailAddress& address, EmailRecipient::Recipient role)
{
    const QString prefix =
        QStringLiteral("void ResentConfig::appendEmailToAddressing(FullEmailAddress&, EmailRecipient::Recipient) -> ");
    if (!address.isFullEmailValid())
        throw Exception(prefix + bundleText("IllegalEmail").arg(address.toString(rfc2047None)));
    // The copy constructor takes the source's Qt parent, which would delete
    // the copy behind the map's back: the lists own their addresses alone.
    auto copy = std::make_unique<FullEmailAddress>(address);
    copy->setParent(nullptr);
    QList<FullEmailAddress*>* list = m_addressing.value(role);
    if (!list) {
        // The map takes the new list before the unique_ptr lets go of it, so a throw on insert
        // still frees it.
        auto created = std::make_unique<QList<FullEmailAddress*>>();
        m_addressing.insert(role, created.get());
        list = created.release();
    }
    // Released only after the append has succeeded, so the list and the unique_ptr never both own
    // the copy.
    list->append(copy.get());
    copy.release();
    // Derived again at each append, so the envelope never falls behind the addressing.
    m_envelope = SmtpEnvelope::of(m_addressing);
}

// SmtpEnvelope decides which address is the sender. The result may be null, and toString checks
// for that.
FullEmailAddress* ResentConfig::sender() const
{
    // The addresses are the configuration's own.
    return const_cast<FullEmailAddress*>(SmtpEnvelope::senderOf(m_addressing));
}

// Writes one line per setting: the label, padded with dots to 80 characters, then the value.
QString ResentConfig::toString() const
{
    const auto line = [](QTextStream& stream, const char* key, const QString& value) {
        stream << Text::justifyLabel(bundleText(key), 80, true, QLatin1Char('.')) << ' ' << value << Qt::endl;
    };
    const auto yesNo = [](bool flag) { return bundleText(flag ? "Yes" : "No"); };
    const auto optional = [](const std::optional<QString>& text) { return text ? *text : bundleText("None"); };
    const auto addresses = [this](EmailRecipient::Recipient role) {
        QList<FullEmailAddress*>* list = m_addressing.value(role);
        if (!list || list->isEmpty())
            return bundleText("None");
        return EmailHelper::buildEmailsLinks(*list, 120, 34, false, QString());
    };

    QString report;
    QTextStream stream(&report, QIODevice::ReadWrite);
    line(stream, "ConfigFileName", m_configFile);
    line(stream, "SourcePath", m_sourcePath);
    line(stream, "RecursiveTraversal", yesNo(m_recursive));
    line(stream, "OneShot", yesNo(m_oneShot));
    // The waiting time means nothing in single-pass mode, so it is left out there.
    if (!m_oneShot) {
        // 1 gives "1 minute", 5 gives "5 minutes".
        line(stream, "TimeToWait",
             QStringLiteral("%1 minute%2").arg(m_timeBeforeNewLoop).arg(m_timeBeforeNewLoop > 1 ? "s" : ""));
    }
    line(stream, "DelAfterSent", yesNo(m_deleteAfterSending));
    line(stream, "MinFileAge", QString::number(m_minFileAge));
    line(stream, "ImmediatePickup", yesNo(m_immediatePickup));
    line(stream, "RefusedDir", optional(m_refusedDir));
    line(stream, "MetricsFile", optional(m_metricsFile));
    // The service name is only used for metrics, so it is shown only when a metrics file is set.
    if (m_metricsFile)
        line(stream, "ServiceName", m_serviceName);
    // 0, the value for an absent key, is shown as None.
    const auto limit = [](int value) { return value > 0 ? QString::number(value) : bundleText("None"); };
    line(stream, "SmtpSessions", QString::number(m_smtpSessions));
    line(stream, "MaxMessagesPerMinute", limit(m_maxMessagesPerMinute));
    line(stream, "MaxRetryHours", limit(m_maxRetryHours));
    // Shown as [host:port].
    line(stream, "SmtpServer", QStringLiteral("[%1:%2]").arg(m_smtpHost).arg(m_smtpPort));
    const FullEmailAddress* first = sender();
    line(stream, "NewSenderEmail", first ? first->fullEmail() : bundleText("None"));
    line(stream, "SmtpTransport",
         QString::fromLatin1(QMetaEnum::fromType<EmailTransport::Transport>().valueToKey(m_smtpTransport)));
    line(stream, "SmtpAuthentication",
         QString::fromLatin1(QMetaEnum::fromType<EmailAuthMode::AuthMode>().valueToKey(m_smtpAuthentication)));
    line(stream, "SmtpUser", optional(m_smtpUser));
    // Whether a password is set, never any form of it.
    line(stream, "SmtpPassword", bundleText(m_smtpPassword ? "Yes" : "None"));
    // Of OAuth, where the tokens come from; whether a secret is set, never
    // any form of it.
    if (m_oauth && !m_oauth->command.isEmpty()) {
        // Only the first element, the program, is shown; the arguments are left out.
        line(stream, "OAuthGrant", bundleText("OAuthGrantCommand"));
        line(stream, "OAuthCommandProgram", m_oauth->command.first());
    } else if (m_oauth) {
        // Whether a refresh token is set decides which grant is shown.
        line(stream, "OAuthGrant",
             bundleText(m_oauth->refreshToken.isEmpty() ? "OAuthGrantClientCredentials" : "OAuthGrantRefreshToken"));
        // Only the host of the URL is shown, not its path or query.
        line(stream, "OAuthEndpointHost", QUrl(m_oauth->tokenUrl).host());
        line(stream, "OAuthClientId", m_oauth->clientId);
        line(stream, "OAuthClientSecret", bundleText(m_oauth->clientSecret.isEmpty() ? "None" : "Yes"));
        line(stream, "OAuthScope", m_oauth->scope.isEmpty() ? bundleText("None") : m_oauth->scope);
    }
    line(stream, "SmtpSender", addresses(EmailRecipient::sender));
    line(stream, "SmtpFrom", addresses(EmailRecipient::from));
    line(stream, "SmtpReplyTo", addresses(EmailRecipient::replyto));
    line(stream, "SmtpTo", addresses(EmailRecipient::to));
    line(stream, "SmtpCc", addresses(EmailRecipient::cc));
    line(stream, "SmtpBcc", addresses(EmailRecipient::bcc));
    line(stream, "FromRewrite", FromRewrite::word(m_fromRewrite.mode));
    line(stream, "FromRewriteStyle", FromRewrite::word(m_fromRewrite.style));
    line(stream, "OwnDomains",
         m_fromRewrite.ownDomains.isEmpty() ? bundleText("None") : m_fromRewrite.ownDomains.join(QStringLiteral(", ")));
    line(stream, "DnsServer", m_dnsServer ? *m_dnsServer : bundleText("SystemResolver"));
    line(stream, "VerifCert", yesNo(m_certVerified));
    line(stream, "CaCertsDir", optional(m_dirOfCACerts));
    line(stream, "CaCertFile", optional(m_fileOfCACert));
    // Any mode other than the two named ones is shown as VerboseNone.
    const char* trace = m_verboseMode == DialogOnly ? "DialogOnly"
        : m_verboseMode == FullVerbose              ? "FullVerbose"
                                                    : "VerboseNone";
    line(stream, "VerboseMode", bundleText(trace));
    return report;
}

// Reads the From-rewrite mode and style, the own domains and the DNS server. A key that is absent
// leaves the member's default in place.
void ResentConfig::readFromRewrite(const QJsonObject& root)
{
    // A value that is not one of the words is refused rather than taken for
    // the default: the administrator believes it in force.
    const auto word = [&root](const char* key) -> std::optional<QString> {
        const QJsonValue value = root.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            failLoad(bundleText("IllegalJsonValue").arg(QLatin1String(key), jsonText(value)));
        return value.toString();
    };
    // modeFromWord writes the mode only when it recognises the word. The message lists the
    // accepted words.
    if (const std::optional<QString> mode = word("fromRewrite")) {
        if (!FromRewrite::modeFromWord(*mode, m_fromRewrite.mode))
            failLoad(bundleText("IllegalChoice")
                         .arg(QStringLiteral("fromRewrite"), withVisibleControls(*mode),
                              QStringLiteral("never, always, foreign, dmarc")));
    }
    if (const std::optional<QString> style = word("fromRewriteStyle")) {
        if (!FromRewrite::styleFromWord(*style, m_fromRewrite.style))
            failLoad(bundleText("IllegalChoice")
                         .arg(QStringLiteral("fromRewriteStyle"), withVisibleControls(*style),
                              QStringLiteral("header, wrap")));
    }
    if (const std::optional<QString> domains = word("ownDomains")) {
        // The list is split on commas. Each part must give a domain key, and a repeated key is
        // kept only once: "a.org,a.org" gives a single entry.
        for (const QString& part : domains->split(QLatin1Char(','))) {
            const QString key = FromRewrite::domainKey(part);
            if (key.isEmpty())
                failLoad(bundleText("IllegalOwnDomain").arg(withVisibleControls(part.trimmed())));
            if (!m_fromRewrite.ownDomains.contains(key))
                m_fromRewrite.ownDomains.append(key);
        }
    } else {
        // The domains of the mailboxes the service sends as.
        for (EmailRecipient::Recipient role : {EmailRecipient::from, EmailRecipient::sender}) {
            const QList<FullEmailAddress*>* list = m_addressing.value(role);
            if (!list)
                continue;
            for (const FullEmailAddress* address : *list) {
                const QString email = address->email();
                const QString key = FromRewrite::domainKey(email.mid(email.lastIndexOf(QLatin1Char('@')) + 1));
                if (!key.isEmpty() && !m_fromRewrite.ownDomains.contains(key))
                    m_fromRewrite.ownDomains.append(key);
            }
        }
    }
    // Without dnsServer, these stay a default QHostAddress and port 53, and toString shows the
    // system resolver.
    QHostAddress server;
    quint16 port = 53;
    if (const std::optional<QString> dns = word("dnsServer")) {
        // parseServer fills server and port from the text; text it cannot parse is refused, with
        // control characters shown escaped.
        if (!DmarcLookup::parseServer(*dns, server, port))
            failLoad(bundleText("IllegalDnsServer").arg(withVisibleControls(*dns)));
        m_dnsServer = *dns;
    }
    // The lookup is created only in dmarc mode. In any other mode, dnsServer is still checked and
    // shown, but nothing uses it.
    if (m_fromRewrite.mode == FromRewrite::Mode::Dmarc)
        m_fromRewrite.dmarc = std::make_shared<DmarcLookup>(server, port);
}

#include "EmailResender.h"

#include "BundleText.h"
#include "ResentConfig.h"

#include <EmailHelper.h>
#include <Exception.h>
#include <FileHelper.h>
#include <GObjectPtr.h>
#include <InternalKeys.h>
#include <SmtpConfig.h>
#include <TimestampHelper.h>

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <memory>

namespace {

QString filled(const QString& text, int count, const QList<QString>& args)
{
    QString result = text;
    const qsizetype last = qMin<qsizetype>(count, args.size());
    for (qsizetype i = 1; i <= last; ++i)
        result.replace(QLatin1Char('%') + QString::number(i), args.at(i - 1));
    return result;
}

// The password goes to the session enciphered again: the clear text is never
// handed around.
QString prefixedPassword(const QString& clear)
{
    QString enciphered;
    InternalKeys keys;
    keys.encrypt(clear, enciphered);
    return QLatin1Char('E') + enciphered;
}

} // namespace

EmailResender::EmailResender(QObject* parent)
    : QObject(parent)
{
    const ResentConfig* config = ResentConfig::getInstance();
    auto startup =
        std::make_unique<SmtpConfig>(config->smtpHost(), config->smtpPort(), config->smtpTransport(), nullptr);
    if (config->smtpUser() && config->smtpPassword() && config->smtpAuthentication() != EmailAuthMode::none) {
        startup->setUser(*config->smtpUser());
        startup->setPrefixedPassword(prefixedPassword(*config->smtpPassword()));
        startup->setAuthenticationMode(config->smtpAuthentication());
    }
    if (config->dirOfCACerts())
        startup->setCADirCerts(*config->dirOfCACerts());
    if (config->fileOfCACert())
        startup->setCACertFile(*config->fileOfCACert());
    startup->setCertVerification(config->isCertVerified());
    if (FullEmailAddress* sender = config->sender())
        startup->setSender(*sender);
    startup->setStallTimeout(config->smtpStallTimeout());
    startup->setLocale(config->locale());
    startup->setVerboseMode(config->verboseMode());
    m_config = std::move(startup);
}

EmailResender::~EmailResender()
{
    closeSmtpSession();
}

QString EmailResender::messageIdDomain()
{
    static const QString domain = [] {
        const QString host = QSysInfo::machineHostName();
        return host.isEmpty() ? QStringLiteral("localhost") : host;
    }();
    return domain;
}

void EmailResender::startResender()
{
    connect(&m_timer, &QTimer::timeout, this, &EmailResender::onTimeout, Qt::UniqueConnection);
    m_timer.setSingleShot(true);
    m_timer.start(1000);
}

void EmailResender::openSmtpSession()
{
    const ResentConfig* config = ResentConfig::getInstance();
    m_config.reset();
    m_config = std::make_unique<SmtpConfig>(config->smtpHost(), config->smtpPort(), config->smtpTransport(), nullptr);
    m_config->setAuthenticationMode(config->smtpAuthentication());
    if (config->smtpUser())
        m_config->setUser(*config->smtpUser());
    if (config->smtpPassword())
        m_config->setPrefixedPassword(prefixedPassword(*config->smtpPassword()));
    const FullEmailAddress* sender = config->sender();
    m_config->setSender(sender ? sender->fullEmail() : QString());
    if (config->dirOfCACerts())
        m_config->setCADirCerts(*config->dirOfCACerts());
    if (config->fileOfCACert())
        m_config->setCACertFile(*config->fileOfCACert());
    m_config->setCertVerification(config->isCertVerified());
    m_config->setVerboseMode(config->verboseMode());
    m_config->setStallTimeout(config->smtpStallTimeout());
    m_config->openSession();
    traceOut(bundleText("SmtpSessionOpened"));
}

void EmailResender::closeSmtpSession()
{
    // The configuration closes its session as it goes.
    m_config.reset();
    traceOut(bundleText("SmtpSessionClosed"));
}

void EmailResender::onTimeout()
{
    const QString prefix = QStringLiteral("void EmailResender::onTimeout() -> ");
    try {
        traceOut(QString());
        traceOut(QString(120, QLatin1Char('=')));
        if (m_config && m_config->curl())
            m_config->closeSession();
        openSmtpSession();
        if (!m_config) {
            traceErr(bundleText("NoSmtpConfig"));
            endCycle();
            return;
        }
        const QString title = bundleText("SmtpConf");
        traceOut(QString());
        traceOut(title);
        traceOut(QString(title.size(), QLatin1Char('-')));
        traceOut(QLatin1Char('\n') + m_config->toString());

        const ResentConfig* config = ResentConfig::getInstance();
        const QStringList paths = FileHelper::listFiles(config->sourcePath(), QStringLiteral(".eml"), config->isRecursive());
        traceOut(bundleText("NumberOfEmlFiles"), 1, {QString::number(paths.size())});
        RecipientsMap addressing = config->addressing();
        for (const QString& path : paths)
            resendFile(path, addressing, prefix);
        closeSmtpSession();
    } catch (Exception& e) {
        closeSmtpSession();
        traceErr(e.detail());
    } catch (...) {
        closeSmtpSession();
        traceErr(bundleText("UndeterminedError"));
    }
    endCycle();
}

void EmailResender::endCycle()
{
    const ResentConfig* config = ResentConfig::getInstance();
    if (config->isOneShot())
        QCoreApplication::quit();
    else
        m_timer.start(config->timeBeforeNewLoop() * 60000);
}

void EmailResender::resendFile(const QString& path, RecipientsMap& addressing, const QString& tracePrefix)
{
    try {
        resend(*m_config, path, addressing, messageIdDomain());
        if (ResentConfig::getInstance()->deletAfterSending()) {
            QFile sent(path);
            if (!sent.remove())
                FileHelper::err() << tracePrefix << sent.errorString() << Qt::endl;
        }
    } catch (Exception& e) {
        FileHelper::err() << tracePrefix << e.detail() << Qt::endl;
    }
}

void EmailResender::resend(SmtpConfig& config, const QString& path, RecipientsMap& addressing, const QString& domain)
{
    const QString prefix = QStringLiteral("void EmailResender::resend(GMimeMessage*, const SmtpConfig&, RecipientsMap&) -> ");
    if (EmailHelper::recipientsOnlyToList(addressing).isEmpty())
        throw Exception(prefix + bundleText("NoRecipient"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly))
        throw Exception(prefix + file.errorString());
    QByteArray bytes = file.readAll();
    file.close();

    GObjectPtr<GMimeMessage> message(updateMessageToResend(bytes, addressing, domain));
    // The parser keeps its own copy: the file's bytes are not needed any more.
    bytes = QByteArray();
    // A subject is the stored message's text: a line end in it must not forge a trace line.
    traceOut(bundleText("EmailSubject"), 1, {EmailHelper::printable(EmailHelper::emailSubject(message.get()))});
    const QByteArray serialized = EmailHelper::serialize(message.get(), true);
    message.reset();
    EmailHelper::checkTransmittable(serialized);
    EmailHelper::sendSmtp(config, serialized, addressing);
}

GMimeMessage* EmailResender::updateMessageToResend(QByteArray& raw, RecipientsMap& addressing, const QString& domain)
{
    const QString prefix = QStringLiteral("void EmailResender::resend(QByteArray&, RecipientsMap, const QString&) -> ");
    if (!addressing.contains(EmailRecipient::sender) && !addressing.contains(EmailRecipient::from))
        throw Exception(prefix + bundleText("UndefinedFromAddress"));
    if (!addressing.contains(EmailRecipient::to) && !addressing.contains(EmailRecipient::cc)
        && !addressing.contains(EmailRecipient::bcc))
        throw Exception(prefix + bundleText("UndefinedRecipient"));

    GObjectPtr<GMimeMessage> message(EmailHelper::parseMessage(raw));
    if (!message)
        throw Exception(prefix + bundleText("IllegalEmailRawData"));

    QString errorText;
    bool blockAdded = false;
    QString textBadge;
    QString htmlBadge;
    {
        RecipientsMap initial;
        const RecipientsMapGuard release(initial);
        for (EmailRecipient::Recipient role : {EmailRecipient::sender, EmailRecipient::from, EmailRecipient::replyto,
                                               EmailRecipient::to, EmailRecipient::cc}) {
            if (QList<FullEmailAddress*>* list = EmailHelper::mailboxesFrom(role, message.get()))
                initial.insert(role, list);
        }
        const QDateTime sentAt = EmailHelper::emailTimestamp(message.get());
        textBadge = buildTextBadge(initial, sentAt);
        htmlBadge = buildHtmlBadge(initial, sentAt);
        blockAdded = EmailHelper::addResentBlock(message.get(), addressing, domain, errorText);
    }
    if (!blockAdded)
        throw Exception(prefix + errorText);

    const int modified = EmailHelper::prependBodies(message.get(), textBadge, htmlBadge);
    traceOut(bundleText("ModifiedPartsCount"), 1, {QString::number(modified)});
    return message.release();
}

QString EmailResender::buildTextBadge(const RecipientsMap& addressing, const QDateTime& sentAt)
{
    return buildBadge(QStringLiteral("badge.txt"), addressing, sentAt, 34, false, QString());
}

QString EmailResender::buildHtmlBadge(const RecipientsMap& addressing, const QDateTime& sentAt)
{
    return buildBadge(QStringLiteral("badge.html"), addressing, sentAt, 0, true,
                      QStringLiteral("color: green;text-decoration:none;"));
}

QString EmailResender::buildBadge(const QString& templateName, const RecipientsMap& addressing,
                                  const QDateTime& sentAt, int indent, bool html, const QString& style)
{
    const QString badge = EmailHelper::loadBadgeToEmbed(templateName);
    QStringList values;
    for (EmailRecipient::Recipient role : {EmailRecipient::sender, EmailRecipient::from, EmailRecipient::replyto,
                                           EmailRecipient::to, EmailRecipient::cc}) {
        QList<FullEmailAddress*>* list = addressing.value(role);
        values.append(list && !list->isEmpty() ? EmailHelper::buildEmailsLinks(*list, 120, indent, html, style)
                                               : bundleText("None"));
    }
    const QLocale locale = m_config ? m_config->locale() : QLocale::system();
    values.append(TimestampHelper::timestampShortLong(sentAt, locale));
    // One pass: a "%" sequence inside an address is never replaced in turn.
    return badge.arg(values.at(0), values.at(1), values.at(2), values.at(3), values.at(4), values.at(5));
}

void EmailResender::traceOut(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::out() << QStringLiteral("[%1] ").arg(TimestampHelper::timestampShortLong(
                             QDateTime::currentDateTime(), ResentConfig::getInstance()->locale()))
                      << filled(text, count, args) << Qt::endl;
}

void EmailResender::traceErr(const QString& text, int count, const QList<QString>& args)
{
    FileHelper::err() << QStringLiteral("[%1] ").arg(TimestampHelper::timestampShortLong(
                             QDateTime::currentDateTime(), ResentConfig::getInstance()->locale()))
                      << filled(text, count, args) << Qt::endl;
}

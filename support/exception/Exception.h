#pragma once

#include <QException>
#include <QString>

#include <memory>

// The one exception type of the system, carrying the complete translated
// message.
//
// A message starts with the trace prefix of the operation that failed: a
// declaration-like name ending in " -> ", put before the translated text
// ("void SmtpConfig::openSession() -> " + "..."). Prefixes, like the libcurl
// call texts of the session failures, are fixed texts that reports and
// callers rely on, typos and missing parentheses included. Some deliberately
// name another signature than the function that throws them:
// SmtpConfig::initSmtpUrl throws with "void SmtpConfig::buildSmtpUrl(CURL*) -> ",
// SmtpConfig::initEncryption with "void SmtpConfig::setEncryption(CURL*,
// bool, const QString&, const QString&) -> ", and
// MessageRewrite::rewrite with
// "void EmailResender::resend(QByteArray&, RecipientsMap, const QString&) -> ".
// Do not "fix" them. libtarnlink fails through the helpers of its internal
// TarnlinkUtil_p.h.
//
// The type is defined entirely in this header so that every deliverable
// compiles the same type: a value thrown in one shared object is caught by
// reference in another. Default visibility keeps a single type identity
// across objects built with hidden visibility.
class __attribute__((visibility("default"))) Exception : public QException
{
public:
    explicit Exception(const QString& message, const std::shared_ptr<Exception>& parent = {})
        : m_message(message)
        , m_parent(parent)
    {
    }

    // Copies share the parent rather than cloning it.
    Exception(const Exception& other) = default;
    Exception& operator=(const Exception& other) = default;
    ~Exception() override = default;

    // The complete message, already translated.
    virtual QString detail() const { return m_message; }
    virtual std::shared_ptr<Exception> parent() const { return m_parent; }

private:
    QString m_message;
    std::shared_ptr<Exception> m_parent;
};

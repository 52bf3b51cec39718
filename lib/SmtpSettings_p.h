#pragma once

// Internal to libtarnlink: what an SmtpSettings holds.

#include "SmtpSettings.h"

#include <QSharedData>
#include <QString>

#include <optional>

class SmtpSettingsData : public QSharedData
{
public:
    static const SmtpSettingsData& of(const SmtpSettings& settings) { return *settings.d; }
    static SmtpSettingsData& of(SmtpSettings& settings) { return *settings.d; }

    // Throw the failure of a setter, prefix first, when the value is refused.
    static void checkCADir(const QString& prefix, const QString& directory);
    static void checkCAFile(const QString& prefix, const QString& file);
    static void checkSender(const QString& prefix, const FullEmailAddress& address);
    static void checkEhloName(const QString& prefix, const QString& name);

    QString host;
    quint16 port = 25;
    EmailTransport::Transport transport = EmailTransport::clear;
    EmailAuthMode::AuthMode authMode = EmailAuthMode::none;
    // A present text is never null, so that the accessors tell it from an
    // absent one.
    std::optional<QString> user;
    std::optional<QString> password;
    bool certVerified = true;
    std::optional<QString> caDirCerts;
    std::optional<QString> caCertFile;
    FullEmailAddress sender;
    ::verboseMode verboseMode = VerboseNone;
    int stallTimeout = SmtpSettings::DefaultStallTimeout;
    int finalReplyTimeout = SmtpSettings::DefaultFinalReplyTimeout;
    QString ehloName;
};

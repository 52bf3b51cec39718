#pragma once

// Internal to libtarnlink: what a SmtpConfig holds.

#include "SmtpConfig.h"
#include "SmtpSession.h"
#include "SmtpSettings.h"

#include <QLocale>
#include <QString>

#include <functional>

class SmtpConfigPrivate
{
public:
    static SmtpConfigPrivate& of(SmtpConfig& config) { return *config.d; }
    static const SmtpConfigPrivate& of(const SmtpConfig& config) { return *config.d; }

    void ensureClosed(const QString& prefix) const;

    // What a copy takes: everything but the session.
    QLocale locale;
    SmtpSettings settings;
    // Null when absent.
    QString bearerToken;
    std::function<void()> activity;
    std::function<bool()> stopRequested;

    SmtpSession session;
};

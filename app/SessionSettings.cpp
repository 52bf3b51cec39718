#include "SessionSettings.h"

#include "ResentConfig.h"

#include <SmtpConfig.h>

std::unique_ptr<SmtpConfig> sessionSettings(const ResentConfig& config)
{
    auto settings = std::make_unique<SmtpConfig>(config.smtpHost(), config.smtpPort(), config.smtpTransport(), nullptr);
    settings->setAuthenticationMode(config.smtpAuthentication());
    if (config.smtpUser())
        settings->setUser(*config.smtpUser());
    // The configuration holds the clear password: the session takes it in
    // its clear form ("C"), which needs no key file.
    if (config.smtpPassword())
        settings->setPrefixedPassword(QLatin1Char('C') + *config.smtpPassword());
    const FullEmailAddress* sender = config.sender();
    settings->setSender(sender ? sender->fullEmail() : QString());
    if (config.dirOfCACerts())
        settings->setCADirCerts(*config.dirOfCACerts());
    if (config.fileOfCACert())
        settings->setCACertFile(*config.fileOfCACert());
    settings->setCertVerification(config.isCertVerified());
    settings->setVerboseMode(config.verboseMode());
    settings->setStallTimeout(config.smtpStallTimeout());
    if (config.smtpEhloName())
        settings->setEhloName(*config.smtpEhloName());
    return settings;
}

/*
 * Builds session settings from host, port and transport, then sets each optional value (user,
 * password, sender, CA directory or file, EHLO name) only when the configuration holds one, so an
 * absent value leaves the settings' default.
 */
#include "SessionSettings.h"

#include "ResentConfig.h"

SmtpSettings sessionSettings(const ResentConfig& config)
{
    SmtpSettings settings(config.smtpHost(), config.smtpPort(), config.smtpTransport());
    settings.setAuthenticationMode(config.smtpAuthentication());
    if (config.smtpUser())
        settings.setUser(*config.smtpUser());
    if (config.smtpPassword())
        settings.setPassword(*config.smtpPassword());
    if (const FullEmailAddress* sender = config.sender())
        settings.setSender(*sender);
    if (config.dirOfCACerts())
        settings.setCADirCerts(*config.dirOfCACerts());
    if (config.fileOfCACert())
        settings.setCACertFile(*config.fileOfCACert());
    // Verification, verbosity, authentication mode and stall timeout are set unconditionally.
    settings.setCertVerification(config.isCertVerified());
    settings.setVerboseMode(config.verboseMode());
    settings.setStallTimeout(config.smtpStallTimeout());
    if (config.smtpEhloName())
        settings.setEhloName(*config.smtpEhloName());
    return settings;
}

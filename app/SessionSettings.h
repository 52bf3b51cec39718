#pragma once

#include <SmtpSettings.h>

class ResentConfig;

// The SMTP session settings of a configuration, which every session of the
// service, the start-up check and --check open with: made once, as the
// configuration loads. Throws Exception when a setting is refused.
SmtpSettings sessionSettings(const ResentConfig& config);

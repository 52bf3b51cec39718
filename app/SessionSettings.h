#pragma once

#include <memory>

class ResentConfig;
class SmtpConfig;

// The SMTP session settings of a configuration, as a cycle, the start-up
// check and --check use them; throws Exception when the session refuses
// them (a CA directory or file that is no longer readable).
std::unique_ptr<SmtpConfig> sessionSettings(const ResentConfig& config);

#pragma once

class ResentConfig;
class Trace;

// --check: opens the SMTP session of config exactly as a cycle would, prints what the server offered, closes it and
// sends nothing. Returns the exit code: 0 when the server can be used, 1 when the configuration cannot make a session,
// 3 when the server cannot be used (the reason on standard error).
int checkServer(const ResentConfig& config, Trace& trace);

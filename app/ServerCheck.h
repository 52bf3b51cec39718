#pragma once

class ResentConfig;
class Trace;

// --check: opens the SMTP session of config exactly as a cycle would, prints what the server offered, starts the mail
// transaction of the configured envelope (MAIL FROM, RCPT TO each recipient), resets it before any data, prints each
// reply, and closes the session: no message is sent. Returns the exit code: 0 when the server can be used, 1 when the
// configuration cannot make a session, 3 when the server cannot be used or refuses the envelope (the reason on
// standard error).
int checkServer(const ResentConfig& config, Trace& trace);

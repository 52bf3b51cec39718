#pragma once

#include <QString>

class SmtpFailure;

// What to tell of a refusal that says the author's address in From is not
// the relay's to send (Microsoft 365's 5.7.60 and SendAs, a receiver's
// DMARC refusal, 5.7.26): the setting that answers it.
namespace RefusalHint {

// One sentence that names the "fromRewrite" key, after a blank; empty for
// any other failure.
QString of(const SmtpFailure& failure);

} // namespace RefusalHint

#pragma once

class SmtpFailure;

// What tells that the relay is limiting the pace (RFC 3463 for the codes),
// so that a cycle stops sending rather than meet the same refusal with every
// file it holds.
namespace Throttling {

// A 421 reply at any point (the server closes the channel); a temporary
// refusal of a message with an enhanced code 4.7.x (policy: rate limits,
// greylisting) or of anything with 4.3.2 (not accepting messages now); a
// temporary refusal whose text speaks of a rate, a limit, too many of
// something, throttling or slowing down.
bool saysLimiting(const SmtpFailure& failure);

// Temporary refusals of messages in a row, in one cycle, that count as the
// relay limiting the pace whatever they say.
constexpr int RefusalsInARow = 3;

} // namespace Throttling

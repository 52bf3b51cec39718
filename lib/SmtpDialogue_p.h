#pragma once

#include "SmtpFailure.h"
#include "VerboseMode.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <vector>

// The SMTP dialogue of one libcurl handle as its debug and progress functions
// see it: the last command sent, the server's reply to it, and what the
// client has been waiting for since when. It keeps the waits of RFC 5321
// section 4.5.3.2 by ending a transfer that waits longer, ends a transfer
// whose stop is requested while nothing can be lost by it, and tells, after
// a failed transfer, whether the session failed, the server refused the
// message or the transfer was stopped, with the server's reply. Internal to
// the library.
class SmtpDialogue
{
public:
    // Seconds allowed for the TCP connection; for the greeting, the reply to
    // each command and each block of message data; for the reply to the end
    // of the message data.
    struct Waits {
        int connect = 0;
        int command = 0;
        int finalReply = 0;
    };

    // What a failed transfer was.
    struct Failure {
        SmtpFailure::Scope scope = SmtpFailure::Session; // Stopped: the stop request ended it
        int replyCode = 0;                               // the refusing reply, 0 without one
        QString replyText;                               // its lines' texts, without the codes
        QString timeoutText;                             // the wait that ran out, empty when none did
        QByteArray command; // the command the refusing reply answered, empty for the greeting, "." for the data
        SmtpFailure::Phase phase = SmtpFailure::Connect; // where it came, reply or not
        // libcurl gave up the login before any AUTH: the server offers none of
        // the mechanisms it may use; these are the ones it offers.
        bool loginNotOffered = false;
        QStringList offeredLogins;
    };

    // How the server opened the last transfer's session.
    struct Opening {
        QString greeting;         // its code and text
        QStringList capabilities; // the lines of the last EHLO reply after the first (RFC 5321 section 4.1.1.1)
        QString loginMechanism;   // the SASL mechanism that logged in (RFC 4954), empty without a login
    };

    // activity, when set, is called each time the server answers or takes
    // a block of message data: the session is alive. stopRequested, when
    // set, is asked about once a second during a transfer whether to end it.
    SmtpDialogue(CURL* handle, verboseMode trace, const Waits& waits, std::function<void()> activity = {},
                 std::function<bool()> stopRequested = {});

    // Whether word is a command that libcurl sends in an SMTP session
    // (RFC 5321 section 4.1, RFC 3207, RFC 4954): a sent line that starts
    // with none of them is a SASL response.
    static bool isCommand(const QByteArray& word);

    // Before each transfer: nothing sent, nothing received, connecting.
    void begin();

    // The failure of the transfer that has just ended with an error, code
    // being libcurl's result for it.
    Failure failure(CURLcode code = CURLE_OK) const;
    // What the server said while the session opened, during the last
    // transfer; empty when that transfer reused an open connection.
    Opening opening() const { return m_opening; }
    // The lines of the last EHLO reply after the first, whichever transfer
    // got it: the extensions of the connection in use.
    QStringList capabilities() const { return m_capabilities; }
    // The reply to the end of the message data of the last transfer, its
    // code and the texts of its lines ("250 2.0.0 Ok: queued as 4Fx7");
    // empty when none came.
    QString finalReply() const { return m_finalReply; }

    // Whether the stop request, when there is one, asks to stop now (the
    // hook itself, whatever the phase).
    bool stopRequested() const { return m_stop && m_stop(); }

    // Called by the upload once every byte of the message is handed over:
    // true while the kernel still holds some of them that it could not send
    // for want of room at the server, in which case the upload pauses and
    // the end of the data waits (see progressFunction). The wait for the
    // reply to the end of the data starts only when it is sent: a server
    // that reads slowly is still taking the data, under the wait of a data
    // block, and a stop request can still end the transfer without the
    // message being accepted.
    bool holdEndOfData();

    // libcurl's debug function (its data: the dialogue). It records every
    // command and reply, then hands the block to the trace of the session's
    // mode; without a trace it does nothing more.
    static int debugFunction(CURL* handle, curl_infotype type, char* data, size_t size, void* dialogue);
    // libcurl's progress function (its data: the dialogue), called about once
    // a second while a transfer runs: non-zero ends a wait that ran out, or
    // the transfer whose stop is requested before the end of its data.
    static int progressFunction(void* dialogue, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                                curl_off_t uploaded);
    // libcurl's socket option function (its data: the dialogue): keeps the
    // sockets that the session opens, for the send queue of its connection.
    static int socketFunction(void* dialogue, curl_socket_t socket, curlsocktype purpose);

private:
    using Clock = std::chrono::steady_clock;

    enum class Phase {
        Connecting, // until the TCP connection is made
        Waiting,    // for the greeting or a reply (or, briefly, for libcurl's next command)
        Sending,    // message data, after the 354 reply to DATA
        Draining,   // every byte handed over, the server still reading what the kernel holds; the end held back
        Final,      // for the reply to the end of the message data
    };

    // What the kernel holds of the connection's bytes (Linux): those not
    // sent yet, and those that the server has not acknowledged, sent or not;
    // -1 when unknown.
    struct SendQueue {
        long unsent = -1;
        long unacknowledged = -1;
    };

    // A socket the session opened, known by its inode: a closed one's
    // descriptor may be given to another file.
    struct OpenedSocket {
        int descriptor;
        unsigned long inode;
    };

    void sent(const char* data, size_t size);
    void received(const char* data, size_t size);
    // Keeps what the reply just completed says of the session's opening.
    void recordOpening();
    bool waitRanOut(curl_off_t uploaded);
    void enter(Phase phase);
    // The end of the data goes: what follows is the wait for its reply.
    void endData();
    void forgetClosedSockets();
    // The socket of the transfer's connection, -1 when unknown.
    int connectionSocket();
    SendQueue sendQueue();

    CURL* m_handle;
    verboseMode m_trace;
    Waits m_waits;
    std::function<void()> m_activity;
    std::function<bool()> m_stop;

    Phase m_phase = Phase::Connecting;
    Clock::time_point m_since;
    curl_off_t m_uploaded = 0;
    // What the server had not acknowledged when it last took some.
    long m_queued = 0;
    // The end of the data has gone or is going: a stop request now waits
    // for its reply, the message may be accepted.
    bool m_dataEnded = false;
    bool m_stopped = false;
    // The command that the next reply answers: empty for the greeting, "."
    // for the end of the message data.
    QByteArray m_command;
    bool m_quitting = false;
    bool m_replyComplete = false;
    int m_replyCode = 0;
    QByteArray m_replyText;
    QByteArray m_replyTo;
    QString m_timeoutText;
    // Within a reply of several lines (RFC 5321 section 4.2.1).
    bool m_inReply = false;
    // The mechanism named by the last AUTH command sent, never its data.
    QByteArray m_authMechanism;
    QStringList m_ehloLines;
    Opening m_opening;
    QStringList m_capabilities;
    QString m_finalReply;
    std::vector<OpenedSocket> m_sockets;
};

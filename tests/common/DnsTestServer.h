#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// dnsmasq on 127.0.0.1 and a free port, serving the TXT records it is given
// and, for every other name under .test, NXDOMAIN; started by the test and
// stopped with it.
class DnsTestServer
{
public:
    // "name,text" pairs, as dnsmasq's --txt-record takes them.
    explicit DnsTestServer(const QStringList& txtRecords);
    ~DnsTestServer();
    DnsTestServer(const DnsTestServer&) = delete;
    DnsTestServer& operator=(const DnsTestServer&) = delete;

    // Starts it and waits for its ready line; false (see error()) on failure.
    bool start(int timeoutMs = 15000);
    quint16 port() const { return m_port; }
    QString error() const { return m_error; }

private:
    QStringList m_records;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

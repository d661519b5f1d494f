/*
 * Runs a VPN client's blocking connect on its own thread and turns the outcome into log lines and
 * a failed() event on the shared signal relay. run() stays inside client.connect() until that call
 * returns. stop() raises a flag that stopRequested() reports, then asks the client to end.
 * getTransportStats() copies the client's counters into a new object.
 */
#include "vpn/videruthread.h"

#include <exception>

#include "base/logging.h"
#include "vpn/viderusignals.h"
#include "vpn/viderutransportstats.h"

namespace {

const char Category[] = "hlv_vpn";

} // namespace

VidEruThread::VidEruThread()
    : QThread(nullptr)
{
}

VidEruThread::~VidEruThread() = default;

void VidEruThread::run()
{
    logMessage(4, Category, "VidEruThread::run", QStringLiteral("Connecting..."));
    try {
        // An error status is one failure path. A thrown exception, caught below, is the other.
        // Both report through the relay's failed() with this worker's id.
        const ovpn::Status status = client.connect();
        if (status.error) {
            logMessage(2, Category, "VidEruThread::run", QStringLiteral("Connect error"));
            if (!status.status.empty()) {
                logMessage(2, Category, "VidEruThread::run",
                           QStringLiteral("Error status: ") + QString::fromStdString(status.status));
            }
            logMessage(2, Category, "VidEruThread::run",
                       QStringLiteral("Error message: ") + QString::fromStdString(status.message));
            emit VidEruSignals::instance()->failed(client.id(), status.cause, QString::fromStdString(status.message));
        }
    } catch (const std::exception &e) {
        logMessage(1, Category, "VidEruThread::run",
                   QStringLiteral("Connect exception: ") + QString::fromUtf8(e.what()));
        // An exception carries no cause of its own, so it is reported as DaemonFatal with the
        // exception's text as the reason.
        emit VidEruSignals::instance()->failed(client.id(), ovpn::FailureCause::DaemonFatal, QString::fromUtf8(e.what()));
    }
    logMessage(4, Category, "VidEruThread::run", QStringLiteral("Worker finished"));
}

bool VidEruThread::stop()
{
    // The flag is raised before client.stop(), so it is already set even if stop() throws and
    // returns false.
    m_stopRequested = true;
    logMessage(4, Category, "VidEruThread::stop", QStringLiteral("Stopping..."));
    try {
        client.stop();
    } catch (const std::exception &e) {
        logMessage(1, Category, "VidEruThread::stop", QStringLiteral("Stop exception: ") + QString::fromUtf8(e.what()));
        return false;
    }
    logMessage(4, Category, "VidEruThread::stop", QStringLiteral("Stopped"));
    return true;
}

bool VidEruThread::stopRequested() const
{
    return m_stopRequested;
}

VidEruTransportStats *VidEruThread::getTransportStats()
{
    const ovpn::TransportStats stats = client.transport_stats();
    // Each call allocates a new snapshot, and the caller must delete it.
    auto *snapshot = new VidEruTransportStats();  // owned by the caller
    snapshot->bytesIn = stats.bytesIn;
    snapshot->bytesOut = stats.bytesOut;
    snapshot->packetsIn = stats.packetsIn;
    snapshot->packetsOut = stats.packetsOut;
    snapshot->lastPacketReceived = stats.lastPacketReceived;
    return snapshot;
}

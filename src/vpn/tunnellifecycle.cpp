#include "vpn/tunnellifecycle.h"

#include "vpn/videru.h"

TunnelLifecycle::TunnelLifecycle(VidEru *vpn, QObject *parent)
    : QObject(parent)
    , m_vpn(vpn)
{
    connect(m_vpn, &VidEru::onConnected, this, &TunnelLifecycle::controllerConnected);
    connect(m_vpn, &VidEru::onDisconnected, this, &TunnelLifecycle::controllerDisconnected);
    connect(m_vpn, &VidEru::tunnelFailed, this, &TunnelLifecycle::tunnelFailed);
}

int TunnelLifecycle::tunnelDeviceId() const
{
    return m_vpn->getDeviceId();
}

void TunnelLifecycle::restoreLastDevice(int deviceId)
{
    m_lastDeviceId = deviceId;
    m_pendingStart = deviceId != -1 ? PendingStart::AfterDomainsLoaded : PendingStart::None;
}

void TunnelLifecycle::deviceChosen(int deviceId)
{
    m_lastDeviceId = deviceId;
}

// The start waiting for a tunnel's end goes ahead now (there is no tunnel to the
// device asked for to wait for), and the page and the ports hear that none is up.
void TunnelLifecycle::deviceUnavailable()
{
    controllerDisconnected();
    m_vpn->announceDisconnected();
}

void TunnelLifecycle::announceLastDevice()
{
    m_vpn->announceConnecting(m_lastDeviceId);
}

void TunnelLifecycle::profileReady(const QString &profilePath, const QString &username, const QString &password)
{
    m_vpn->setProfilePath(profilePath);
    m_vpn->setCredentials(username, password);
    m_pendingStart = PendingStart::AfterDisconnect;
    // Without a tunnel this announces its end at once, which starts the new one.
    m_vpn->stop();
}

void TunnelLifecycle::stop()
{
    cancelStartAfterDisconnect();
    m_vpn->stop();
}

void TunnelLifecycle::tunnelDeviceListed(bool online)
{
    if (!online && m_vpn->isConnected())
        stop();
}

int TunnelLifecycle::takeStartAfterDomainsLoaded()
{
    switch (m_pendingStart) {
    case PendingStart::AfterDomainsLoaded:
        m_pendingStart = PendingStart::None;
        return m_lastDeviceId;
    case PendingStart::None:
    case PendingStart::AfterDisconnect:
        break;
    }
    return -1;
}

void TunnelLifecycle::retire()
{
    disconnect(m_vpn, nullptr, this, nullptr);
}

ovpn::FailureCause TunnelLifecycle::failureCause() const
{
    return m_vpn->failureCause();
}

QString TunnelLifecycle::failureText() const
{
    return m_vpn->failureText();
}

void TunnelLifecycle::controllerConnected()
{
    emit tunnelUp(m_lastDeviceId);
}

void TunnelLifecycle::controllerDisconnected()
{
    switch (m_pendingStart) {
    case PendingStart::None:
    case PendingStart::AfterDomainsLoaded:
        return;
    case PendingStart::AfterDisconnect:
        break;
    }
    m_pendingStart = PendingStart::None;
    if (m_vpn->start())
        m_vpn->setDeviceId(m_lastDeviceId);
    else
        emit startFailed();
}

// Only the start waiting for a tunnel's end: the start-up reconnection still waits for
// the first domain list, after a sign-out too.
void TunnelLifecycle::cancelStartAfterDisconnect()
{
    switch (m_pendingStart) {
    case PendingStart::AfterDisconnect:
        m_pendingStart = PendingStart::None;
        break;
    case PendingStart::None:
    case PendingStart::AfterDomainsLoaded:
        break;
    }
}

#pragma once

#include <QObject>
#include <QString>

#include "vpn/ovpntypes.h"

class VidEru;

// The tunnel's life from the user's choice of a device to its end, around the controller
// VidEru, which runs one tunnel at a time and knows nothing of what comes next. The bridge
// checks a request (signed in, a domain with a VPN, the device online), fetches the
// profile and forwards the rest here; it reads nothing of this state but to pass it on.
//
//   restoreLastDevice(d)     the run's start: the last tunnel went to d, so a tunnel to d
//                            is started again after the first domain list (pending
//                            AfterDomainsLoaded; takeStartAfterDomainsLoaded() hands it out)
//   deviceChosen(d)          the user asks for a tunnel to d: d is the last device now,
//                            its profile is on the way
//   deviceUnavailable()      the device asked for is offline: no tunnel to it
//   profileReady(...)        d's profile is here: the tunnel up now is stopped, and the
//                            new one waits for its end (pending AfterDisconnect)
//   controller disconnected  the waiting start runs: VidEru::start() for the last
//                            device, or startFailed()
//   controller connected     tunnelUp(d): the bridge stores d for the next run
//   stop()                   the user's stop or sign-out: the tunnel ends, and a start
//                            waiting for its end is dropped (the start-up reconnection
//                            still waits for its domain list)
//   tunnelDeviceListed(on)   a reload of the domain list: a tunnel that is up to a device
//                            the list shows offline is stopped
//
// So a second device chosen while a tunnel is up ends that tunnel first (one daemon at a
// time), and a start asked for while the old tunnel still winds down waits for its end.
// The controller's failures are passed on typed (tunnelFailed()).
class TunnelLifecycle : public QObject
{
    Q_OBJECT

public:
    // The start owed to the last device; a start the user asks for replaces the
    // start-up one.
    enum class PendingStart {
        None,
        AfterDisconnect,     // its profile is with the controller; waits for the old tunnel's end
        AfterDomainsLoaded,  // the start-up reconnection; waits for the first domain list
    };

    // vpn outlives this object.
    explicit TunnelLifecycle(VidEru *vpn, QObject *parent = nullptr);

    VidEru *vpn() const { return m_vpn; }
    // The device of the latest tunnel asked for; -1 for none.
    int lastDeviceId() const { return m_lastDeviceId; }
    // The device the tunnel up now serves (-1 without one set).
    int tunnelDeviceId() const;
    PendingStart pendingStart() const { return m_pendingStart; }

    void restoreLastDevice(int deviceId);
    void deviceChosen(int deviceId);
    void deviceUnavailable();
    // Tells the page and the ports that a tunnel to the last device is asked for.
    void announceLastDevice();
    void profileReady(const QString &profilePath, const QString &username, const QString &password);
    void stop();
    // Whether the freshly reloaded domain list shows the tunnel's device online; not
    // called when the device is not in it.
    void tunnelDeviceListed(bool online);
    // The device the start-up reconnection is for, once: -1 when none is due.
    int takeStartAfterDomainsLoaded();
    // This lifecycle's bridge is gone for good: it hears the controller no more.
    void retire();

    ovpn::FailureCause failureCause() const;
    QString failureText() const;

    // Test hooks: a state only a stored setting or a slow tunnel would bring about
    // otherwise. The product never calls them.
    void setLastDeviceIdForTest(int id) { m_lastDeviceId = id; }
    void setPendingStartForTest(PendingStart start) { m_pendingStart = start; }

signals:
    // A tunnel to the last device is up.
    void tunnelUp(int lastDeviceId);
    // The start that waited for the old tunnel's end was refused by the controller.
    void startFailed();
    // The controller's tunnelFailed(), passed on.
    void tunnelFailed(ovpn::FailureCause cause, const QString &reason);

private:
    void controllerConnected();
    void controllerDisconnected();
    void cancelStartAfterDisconnect();

    VidEru *m_vpn;
    int m_lastDeviceId = -1;
    PendingStart m_pendingStart = PendingStart::None;
};

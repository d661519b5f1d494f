/*
 * Test fixture that starts the cloud simulator from a JSON fixture, builds a bridge on the test
 * home's settings and signs it in. It also builds domain and device JSON in the simulator's
 * format. startCloud() exports the simulator's environment, so it comes before createBridge().
 * m_fixture keeps the whole fixture, so setCloudDomains() can replace only its domain list.
 */
#include "bridgefixture.h"

#include "testhome.h"

#include <QSignalSpy>
#include <QTest>

#include "model/hlvdevice.h"
#include "model/hlvdomain.h"

// The product never destroys a bridge; a test does, so it first takes down the tunnel
// and unhooks the collaborators that outlive the bridge and point into its list.
BridgeFixture::~BridgeFixture()
{
    if (!m_hlv)
        return;
    // Only a tunnel not already at status 1 is stopped. The wait gives stop() 20 s to bring it
    // there, and a timeout only warns so teardown still goes on.
    if (m_hlv->vpn()->getStatus() != 1) {
        m_hlv->vpn()->stop();
        if (!QTest::qWaitFor([this] { return m_hlv->vpn()->getStatus() == 1; }, 20000))
            qWarning("tunnel still up after stop");
    }
    QObject::disconnect(m_hlv->vpn(), nullptr, m_hlv->virtualSerialPortsManager(), nullptr);
    QObject::disconnect(m_hlv->auth(), nullptr, m_hlv->virtualSerialPortsManager(), nullptr);
}

bool BridgeFixture::startCloud(const QJsonObject &fixture)
{
    m_fixture = fixture;
    if (!m_cloud.start(fixture)) {
        qWarning("simulator: %s", qPrintable(m_cloud.errorString()));
        return false;
    }
    m_cloud.exportEnvironment();
    return true;
}

bool BridgeFixture::createBridge(const QString &username, const QString &password)
{
    m_hlv = std::make_unique<Hlv>(TestHome::settings(), TestHome::preferences());
    // An empty username builds the bridge without signing in, and that counts as success.
    return username.isEmpty() || signIn(username, password);
}

bool BridgeFixture::signIn(const QString &username, const QString &password)
{
    QSignalSpy loaded(m_hlv.get(), &Hlv::onLoadDomainsSuccess);
    m_hlv->auth()->login(username, password);
    // size() > 0 also accepts a load that arrived before wait() started listening, for example one
    // emitted inside login(). In that case wait() returns false after 15 s.
    if (loaded.wait(15000) || loaded.size() > 0)
        return true;
    qWarning("no domain list after sign-in; simulator log:\n%s", m_cloud.log().constData());
    return false;
}

int BridgeFixture::requestCount(const QString &path)
{
    int count = 0;
    // Counts the logged requests whose path member equals the argument exactly.
    for (const QJsonValue &request : m_cloud.requests()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == path)
            ++count;
    }
    return count;
}

bool BridgeFixture::setCloudDomains(const QJsonArray &domains)
{
    // Only the domains member is replaced; users and everything else given to startCloud() stay as
    // they were.
    m_fixture.insert(QStringLiteral("domains"), domains);
    return m_cloud.setFixture(m_fixture);
}

QJsonObject BridgeFixture::domain(int id, const QString &name, bool vpn, const QJsonArray &devices)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("vpn_enable"), vpn ? 1 : 0},
                       {QStringLiteral("devices"), devices}};
}

QJsonObject BridgeFixture::device(int id, int domainId, const QString &name, int vpnStatus)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("type"), 1},
                       {QStringLiteral("domain_id"), domainId},
                       {QStringLiteral("data_delivery_enable"), 1},
                       {QStringLiteral("remote_access_enable"), 1},
                       {QStringLiteral("vpn_status"), vpnStatus},
                       {QStringLiteral("vpn_ip"), QStringLiteral("10.8.0.%1").arg(id)},
                       {QStringLiteral("api_key"), QStringLiteral("devkey%1").arg(id)}};
}

QList<int> BridgeFixture::ids(const QList<HlvDomain *> &domains)
{
    QList<int> result;
    for (const HlvDomain *domain : domains)
        result.append(domain->id);
    return result;
}

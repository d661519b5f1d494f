#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Value types of our OpenVPN client layer (see ovpnclient.h). Field names follow the
// client API the VPN controller was designed against, so the controller reads the same
// whichever engine sits below it.
namespace ovpn {

// What the application asks of a connection; ovpndaemonoptions.cpp and
// ovpndaemonprofile.cpp map it onto the daemon's options and profile.
struct Config
{
    std::string content;           // the merged profile text
    std::string guiVersion;        // sent to the server as peer info IV_GUI_VER
    int connTimeout = 0;           // seconds; 0 retries for ever
    bool disableClientCert = false;
    bool dco = true;
    bool info = false;             // report server INFO messages as events
    int protoVersionOverride = 0;  // 4 or 6 forces the transport's IP version
    std::string ipv6;              // "no" keeps IPv6 out of the tunnel
    std::string compressionMode;   // "yes", "asym" or "no"
    // The line of the profile file each line of content comes from, where merging
    // inlined files; empty when content is numbered as it stands. Messages name these.
    std::vector<int> contentLines;
};

// The outcome of evaluating a profile.
struct EvalConfig
{
    bool error = false;
    std::string message;
    bool autologin = false;  // false when the profile needs a user name and password
    bool externalPki = false;
    std::string userlockedUsername;
    std::string profileName;
    std::string remoteHost;
    std::string remotePort;
    std::string remoteProto;
};

struct ProvideCreds
{
    std::string username;
    std::string password;
    std::string http_proxy_user;
    std::string http_proxy_pass;
    std::string response;
    std::string dynamicChallengeCookie;
    bool replacePasswordWithResponse = false;
    bool cachePassword = false;
};

// Why a connection did not come up or ended by itself, for the application to tell
// apart; Status::status names the same failure for the log.
enum class FailureCause {
    None,
    ProfileRefused,      // the profile cannot be read or is not allowed (nothing started)
    CredentialsMissing,  // the profile asks for a user name and password, and none came
    CredentialsRefused,  // credentials that cannot go to the daemon (CREDS_ERROR)
    SecretNeeded,        // the daemon asks for a secret nobody can give (NEED_CREDS)
    ConnectRefused,      // the client was not ready or had connected before (CONNECT_ERROR)
    LaunchFailed,        // the daemon did not run: directory, program, root helper
    LauncherLost,        // whatever started the daemon lost it while it ran (HELPER_LOST)
    AuthFailed,          // the server refused the credentials (AUTH_FAILED)
    TunnelSetupFailed,   // the tunnel device could not be set up (TUN_SETUP_FAILED)
    DaemonFatal,         // the daemon stopped on another fatal error (FATAL)
    DaemonCrashed,       // the daemon ended abnormally (DAEMON_CRASHED)
    DaemonExited,        // the daemon ended by itself with an error code (DAEMON_EXIT)
};

struct Status
{
    bool error = false;
    std::string status;   // a short upper-case name such as "AUTH_FAILED"
    std::string message;
    FailureCause cause = FailureCause::None;  // set whenever error is
};

struct Event
{
    bool error = false;
    bool fatal = false;
    std::string name;
    std::string info;
};

struct LogInfo
{
    std::string text;
};

struct TransportStats
{
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsIn = 0;
    std::int64_t packetsOut = 0;
    int lastPacketReceived = -1;  // 1/1024 s since data last arrived, -1 before the tunnel
};

} // namespace ovpn

// corrivo2-hook: openvpn's up and route-up program when corrivo2-helper runs the daemon
// without privilege. It runs as the daemon's user and changes nothing itself: it passes
// the allow-listed part of its environment to the helper over the session's hook socket
// (the first argument) and exits 0 when the helper answers "ok", non-zero with the
// helper's reason on standard error otherwise, which makes openvpn give up the start.
//
// The message: entries "NAME=VALUE", each followed by a NUL byte, then one more NUL
// byte. The answer: one line, "ok" or the reason for a refusal.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "hookvariables.h"

extern char **environ;

namespace {

constexpr int AnswerTimeoutSeconds = 30;
constexpr std::size_t MaxAnswerBytes = 4096;

int fail(const std::string &text)
{
    std::fprintf(stderr, "corrivo2-hook: %s\n", text.c_str());
    return 1;
}

bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: corrivo2-hook SOCKET [openvpn's arguments]");
    const std::string_view path = argv[1];
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return fail("the socket path is empty or too long");
    std::memcpy(address.sun_path, path.data(), path.size());

    std::string message;
    std::size_t entries = 0;
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !hookvariables::allowed(text.substr(0, equals)))
            continue;
        if (++entries > hookvariables::MaxEntries || message.size() + text.size() + 1 > hookvariables::MaxMessageBytes)
            return fail("the environment is too large to pass on");
        message.append(text);
        message.push_back('\0');
    }

    message.push_back('\0');

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return fail(std::string("cannot reach the helper: ") + std::strerror(errno));
    const struct timeval timeout = {AnswerTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (!sendAll(fd, message))
        return fail(std::string("cannot write to the helper: ") + std::strerror(errno));

    std::string answer;
    char buffer[512];
    while (answer.size() < MaxAnswerBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::string("no answer from the helper: ") + std::strerror(errno));
        if (n == 0)
            break;
        answer.append(buffer, std::size_t(n));
        if (answer.find('\n') != std::string::npos)
            break;
    }
    ::close(fd);
    const std::size_t end = answer.find('\n');
    if (end != std::string::npos)
        answer.resize(end);
    if (answer == "ok")
        return 0;
    for (char &c : answer) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return fail(answer.empty() ? std::string("the helper gave no answer") : "refused: " + answer);
}

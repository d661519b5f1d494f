// A client of corrivo2-helper for the tests, run as the user under test (setpriv). Plain
// sockets and poll(), so that nothing between the test and the helper buffers, retries or
// drops what the helper said.
//
//   helpertestclient SOCKET
//       Sends the first line of standard input as the request and prints every line
//       the helper sends, until it closes. With nothing on standard input it sends
//       nothing and prints "connected" once connected.
//   helpertestclient SOCKET --attach KIND
//       The same, with descriptors sent along with the request: "pair" (one end of a
//       socketpair), "two" (two of them), "pipe", "listening" (a listening unix socket),
//       "datagram" (a unix datagram socketpair end) or "connected:PATH" (a unix stream
//       socket connected to PATH).
//   helpertestclient SOCKET --start [--flood N]
//       Reads {"profile":..., "username":..., "password":...} from the first line of
//       standard input, sends the start request with one end of a socketpair as the
//       management channel, and prints "helper <line>" for each line of the helper and
//       "management <line>" for each line of the daemon's management channel, which it
//       drives: hold release, credentials. Later lines of standard input go to the
//       management channel. Ends when the helper closes. With --flood, at the daemon's
//       first ">HOLD:" it sends N "help" commands instead and stops reading the
//       management channel (the helper connection is still read).
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "base/descriptorpassing.h"

namespace {

int connectTo(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "helpertestclient: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return fd;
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

// Reads what is there; false at the end of the stream (or a reset).
bool readSome(int fd, std::string *buffer)
{
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    buffer->append(chunk, std::size_t(n));
    return true;
}

bool takeLine(std::string *buffer, std::string *line)
{
    const std::size_t end = buffer->find('\n');
    if (end == std::string::npos)
        return false;
    *line = buffer->substr(0, end);
    buffer->erase(0, end + 1);
    return true;
}

// Standard input read so far and not yet taken as lines.
std::string g_stdin;

std::string readStdinLine()
{
    std::string line;
    while (!takeLine(&g_stdin, &line)) {
        if (!readSome(STDIN_FILENO, &g_stdin)) {
            line.swap(g_stdin);
            break;
        }
    }
    return line;
}

// The JSON string value of a member of a flat object, unescaped (enough for what the
// test writes: \" \\ \n and \uXXXX below 0x80).
std::string jsonMember(const std::string &object, const std::string &name)
{
    const std::string key = '"' + name + "\":\"";
    std::size_t i = object.find(key);
    if (i == std::string::npos)
        return std::string();
    std::string value;
    for (i += key.size(); i < object.size() && object[i] != '"'; ++i) {
        if (object[i] != '\\') {
            value += object[i];
            continue;
        }
        const char escaped = object[++i];
        if (escaped == 'n')
            value += '\n';
        else if (escaped == 't')
            value += '\t';
        else if (escaped == 'r')
            value += '\r';
        else if (escaped == 'u') {
            value += char(std::strtol(object.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else
            value += escaped;
    }
    return value;
}

std::string jsonString(const std::string &text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + c;
        else if (c == '\n')
            quoted += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            quoted += escaped;
        } else
            quoted += c;
    }
    return quoted + '"';
}

std::string managementQuote(const std::string &value)
{
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The descriptors of an --attach KIND; empty when KIND is unknown or they cannot be made.
std::vector<int> attachment(const std::string &kind)
{
    int pair[2] = {-1, -1};
    if (kind == "pair" || kind == "two") {
        std::vector<int> ends;
        for (int i = kind == "two" ? 2 : 1; i > 0; --i) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return {};
            ends.push_back(pair[1]);  // pair[0] stays open: the other end is ours
        }
        return ends;
    }
    if (kind == "datagram" && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0)
        return {pair[1]};
    if (kind == "pipe" && ::pipe2(pair, O_CLOEXEC) == 0)
        return {pair[1]};
    if (kind == "listening") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;  // autobind: an abstract name of its own
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(sa_family_t)) == 0
            && ::listen(fd, 4) == 0)
            return {fd};
        return {};
    }
    if (kind.rfind("connected:", 0) == 0) {
        const int fd = connectTo(kind.substr(10));
        return fd >= 0 ? std::vector<int>{fd} : std::vector<int>{};
    }
    return {};
}

int raw(const std::string &socketPath, const std::string &attach)
{
    const std::string request = readStdinLine();
    std::vector<int> descriptors;
    if (!attach.empty()) {
        descriptors = attachment(attach);
        if (descriptors.empty()) {
            std::fprintf(stderr, "helpertestclient: cannot make the descriptors \"%s\"\n", attach.c_str());
            return 2;
        }
    }
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return 2;
    // The helper may refuse and close before it has read everything (a request that is
    // too long): its answer is still there to read.
    if (!descriptors.empty()) {
        const std::string line = request + '\n';
        if (DescriptorPassing::sendWithDescriptors(fd, line.data(), line.size(), descriptors) != ssize_t(line.size())) {
            std::fprintf(stderr, "helpertestclient: cannot send the request: %s\n", std::strerror(errno));
            return 2;
        }
    } else if (!request.empty()) {
        sendAll(fd, request + '\n');
    } else {
        std::printf("connected\n");
        std::fflush(stdout);
    }
    std::string buffer;
    while (readSome(fd, &buffer)) {
    }
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    return 0;
}

int start(const std::string &socketPath, int flood)
{
    const std::string input = readStdinLine();
    const std::string username = jsonMember(input, "username");
    const std::string password = jsonMember(input, "password");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "helpertestclient: socketpair: %s\n", std::strerror(errno));
        return 2;
    }
    const int helper = connectTo(socketPath);
    if (helper < 0)
        return 2;
    const std::string request =
        "{\"version\":2,\"action\":\"start\",\"profile\":" + jsonString(jsonMember(input, "profile")) + "}\n";
    const ssize_t sent = DescriptorPassing::sendWithDescriptors(helper, request.data(), request.size(), {pair[1]});
    ::close(pair[1]);
    if (sent <= 0 || !sendAll(helper, request.substr(std::size_t(sent)))) {
        std::fprintf(stderr, "helpertestclient: cannot send the request: %s\n", std::strerror(errno));
        return 2;
    }
    std::printf("management connected\n");
    std::fflush(stdout);

    int management = pair[0];
    bool flooded = false;
    bool stdinOpen = true;
    std::string helperBuffer, managementBuffer, line;
    while (true) {
        // management: -1 after it closed; not read any more once flooded.
        struct pollfd fds[3] = {{helper, POLLIN, 0},
                                {flooded ? -1 : management, POLLIN, 0},
                                {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            const bool open = readSome(helper, &helperBuffer);
            while (takeLine(&helperBuffer, &line))
                std::printf("helper %s\n", line.c_str());
            std::fflush(stdout);
            if (!open)
                break;
        }
        if (fds[1].revents) {
            const bool open = readSome(management, &managementBuffer);
            while (takeLine(&managementBuffer, &line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::printf("management %s\n", line.c_str());
                if (line.rfind(">HOLD:", 0) == 0 && flood > 0) {
                    std::string commands;
                    for (int i = 0; i < flood; ++i)
                        commands += "help\n";
                    sendAll(management, commands);
                    flooded = true;
                    std::printf("management flooded\n");
                    break;
                }
                if (line.rfind(">HOLD:", 0) == 0)
                    sendAll(management, "state on\nhold off\nhold release\n");
                else if (line.rfind(">PASSWORD:Need 'Auth'", 0) == 0)
                    sendAll(management, "username \"Auth\" " + managementQuote(username) + "\npassword \"Auth\" "
                                            + managementQuote(password) + '\n');
            }
            std::fflush(stdout);
            if (!open) {
                std::printf("management closed\n");
                std::fflush(stdout);
                ::close(management);
                management = -1;
            }
        }
        if (fds[2].revents) {
            stdinOpen = readSome(STDIN_FILENO, &g_stdin);
            while (takeLine(&g_stdin, &line)) {
                if (management >= 0)
                    sendAll(management, line + '\n');
            }
        }
    }
    std::printf("helper closed\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2)
        return raw(argv[1], std::string());
    if (argc == 4 && std::string(argv[2]) == "--attach")
        return raw(argv[1], argv[3]);
    if (argc == 3 && std::string(argv[2]) == "--start")
        return start(argv[1], 0);
    if (argc == 5 && std::string(argv[2]) == "--start" && std::string(argv[3]) == "--flood")
        return start(argv[1], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: helpertestclient SOCKET [--attach KIND | --start [--flood N]]\n");
    return 2;
}

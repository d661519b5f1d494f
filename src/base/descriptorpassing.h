#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

// Descriptors over a unix stream socket: SCM_RIGHTS ancillary data travels with the
// bytes it was sent with, so the receiving side must read those bytes with recvmsg()
// (a plain read() discards the descriptors). Plain POSIX, no Qt: the helper, the
// application and the helper's test client share it.
namespace DescriptorPassing {

// The most descriptors one receive() takes; more in one message count as truncated.
constexpr int MaxDescriptors = 8;

// Sends the bytes with the descriptors attached (duplicates of them go over). As
// sendmsg(): the number of bytes sent (at least one when the descriptors went), or -1
// with errno set. Never raises SIGPIPE.
ssize_t sendWithDescriptors(int socket, const char *data, std::size_t size, const std::vector<int> &descriptors);

struct Received
{
    ssize_t bytes = -1;            // as recvmsg(): 0 at the end of the stream, -1 with errno
    std::vector<int> descriptors;  // the caller's to close; close-on-exec
    bool truncated = false;        // more came than fit; the kernel closed those
};

// Reads what is there (up to size bytes) and any descriptors sent with it.
Received receive(int socket, char *buffer, std::size_t size);

// Closes every descriptor in the list and empties it.
void closeAll(std::vector<int> *descriptors);

} // namespace DescriptorPassing

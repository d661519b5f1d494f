/*
 * Passes open descriptors between processes as SCM_RIGHTS ancillary data on a unix stream socket.
 * sendWithDescriptors packs the descriptors into one control message sent by sendmsg(), and
 * receive() reads the bytes with recvmsg() into a control buffer sized for MaxDescriptors and
 * collects every descriptor found. Both calls retry on EINTR. The received descriptors belong to
 * the caller until closeAll() closes them.
 */
#include "descriptorpassing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace DescriptorPassing {

ssize_t sendWithDescriptors(int socket, const char *data, std::size_t size, const std::vector<int> &descriptors)
{
    if (size == 0 || descriptors.empty()) {
        // Ancillary data needs at least one byte to travel with.
        errno = EINVAL;
        return -1;
    }
    const std::size_t descriptorBytes = sizeof(int) * descriptors.size();
    // CMSG_SPACE adds the header and trailing padding to the descriptors' bytes, while cmsg_len
    // below uses CMSG_LEN, which is the header plus the data without that padding; two descriptors
    // give 8 data bytes.
    std::vector<char> control(CMSG_SPACE(descriptorBytes), '\0');
    struct iovec vector = {const_cast<char *>(data), size};
    struct msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(descriptorBytes);
    std::memcpy(CMSG_DATA(header), descriptors.data(), descriptorBytes);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a peer that has gone away show up as -1 with EPIPE instead of a
        // signal.
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

Received receive(int socket, char *buffer, std::size_t size)
{
    // The union gives the byte buffer the alignment of struct cmsghdr, which the CMSG_* macros
    // expect.
    union {
        char buffer[CMSG_SPACE(sizeof(int) * MaxDescriptors)];
        struct cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof control);
    struct iovec vector = {buffer, size};
    struct msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;

    Received received;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec on each received descriptor as it arrives, so a fork
        // and exec in between cannot inherit it.
        received.bytes = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received.bytes < 0 && errno == EINTR);
    if (received.bytes < 0)
        return received;
    // With MSG_CTRUNC set, the descriptors that did fit are still collected below and handed to
    // the caller.
    received.truncated = (message.msg_flags & MSG_CTRUNC) != 0;
    for (struct cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The count comes from the message length minus the bare header length; a cmsg_len of
        // CMSG_LEN(12) gives 12 / 4 = 3 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            // Copied with memcpy so that no aligned int read of the control data is assumed.
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            received.descriptors.push_back(descriptor);
        }
    }
    return received;
}

void closeAll(std::vector<int> *descriptors)
{
    for (const int descriptor : *descriptors)
        ::close(descriptor);
    // Emptying the list means a second call closes nothing twice.
    descriptors->clear();
}

} // namespace DescriptorPassing

#pragma once

#include <QString>

#include <sys/types.h>

// The client's end of its management channel: the descriptor that came with a start
// request (SCM_RIGHTS). The helper relays the daemon's management channel into it and
// never opens anything by a name the client gives. It must be a connected unix stream
// socket (one end of a socketpair, as the client makes it) whose other end belongs to
// a process of the client's own user: not a pipe, a file or a listening socket, and not
// a connection to some other user's (or root's) service, which would read the relay's
// writes as coming from root.
namespace ManagementChannel {

// Why the descriptor cannot be the management channel of the user uid; empty when it
// can.
QString problem(int descriptor, uid_t uid);

// Why a start request's descriptors do not make one channel (count: how many came;
// truncated: more than could be taken); empty for exactly one.
QString countProblem(int count, bool truncated);

} // namespace ManagementChannel

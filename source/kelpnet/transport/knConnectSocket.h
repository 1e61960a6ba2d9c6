// The system calls that open, bind, accept, connect, name and close the
// sockets of a connection, each wrapped once: a call that a signal interrupted
// is repeated (knRetryOnEintr); any other failure returns -1 (or false)
// with errno as the system set it. Plain functions on descriptors the caller
// owns; any thread may call them.
#ifndef _KN_CONNECT_SOCKET_H
#define _KN_CONNECT_SOCKET_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// A new IPv4 TCP socket (close-on-exec, so node processes do not inherit it).
int knSocketOpen();

// One close. It is never repeated: the descriptor is released even when the
// call was interrupted, and a second close could hit a descriptor that another
// thread has opened meanwhile.
void knSocketClose(int socket);

// Wakes every call blocked on the socket (accept on a listening socket, recv,
// send, connect); SHUT_RD, SHUT_WR or SHUT_RDWR. The descriptor stays open.
void knSocketShutdown(int socket, int how);

int knSocketSetReuseAddress(int socket);
int knSocketBind(int socket, const sockaddr* address, socklen_t length);
int knSocketListen(int socket, int backlog);

// The connected socket, and the peer's address in *peer when given. On a
// non-blocking listening socket, -1 with EAGAIN when none is waiting.
int knSocketAccept(int listenSocket, sockaddr_in* peer);
// Makes accept (and every other call) on the socket return at once rather
// than wait. 0 or -1.
int knSocketSetNonBlocking(int socket);

// Connects to `address`. An interrupted connect goes on in the background, so
// it is waited for rather than started again. 0 or -1.
int knSocketConnect(int socket, const sockaddr_in& address);

bool knSocketLocalAddress(int socket, sockaddr_in* address);

// The first IPv4 address of `hostName`; false for an empty name or a failed
// look-up, with the reason in *why when given.
bool knLookUpHost(const char* hostName, in_addr* address, std::string* why = nullptr);

// "a.b.c.d port p" for the address, as the detail lines of failures show it.
std::string knAddressText(const sockaddr_in& address);

// The host name of `address`, or its dotted text when it has none.
std::string knHostNameOf(const sockaddr_in& address);

// This machine's name, at most 512 bytes; "" when it cannot be had.
std::string knLocalHostName();

// The name under which a peer can reach this machine, given `local`, the
// address of this side of a connection toward that peer: this machine's host
// name when it resolves to that address (on a loopback connection, to any
// address: the peer is on this machine), otherwise the dotted address itself.
// A host name that resolves to a loopback address, or not at all, is no use
// to a peer on another machine.
std::string knReachableName(const sockaddr_in& local);

// Turns on keepalive probes and a user time-out on a connected socket, so
// that a peer that vanished is noticed within about `seconds`, whether the
// connection is idle (the probes go unanswered) or has data outstanding (it
// stays unacknowledged). 0 turns both off. False when a setting failed.
bool knSocketSetKeepAlive(int socket, int32_t seconds);

// Fills the buffer from the system's strong random source; false when it
// cannot.
bool knRandomBytes(void* buffer, size_t size);

#endif  // _KN_CONNECT_SOCKET_H

#ifndef JQSOCKETSERVER_H
#define JQSOCKETSERVER_H

// The client socket: one Unix-domain or TCP listener, connections that send
// "<length>:<json>" and get the reply in the same framing, all served on the
// event loop (JqEventLoop.h).

#include <cstdint>
#include <sys/time.h>

class JqConfig;

/// What the start of a request frame ("<digits>:<body>") says.
enum class JqFrameHeader {
    NeedMore,  ///< digits only so far
    TooLarge,  ///< declares more than the limit (or more digits than fit)
    Malformed, ///< no digits, no ':' after them, or a length of 0
    Complete   ///< the header is whole: the body's offset and length are set
};
/// Reads the frame header from the first `filled` bytes of `data`.
JqFrameHeader jqReadFrameHeader(const char* data, int64_t filled, int64_t maxBytes, int64_t& bodyOffset,
                                int64_t& bodyLength);

/// Loads binding, allowed hosts, time limits and verbosity; opens a new
/// listener when the binding changed. Throws KException on a bad binding or
/// a socket failure; the old listener then stays.
void jqReloadConfigEx(JqConfig* config, int initial);
void jqReloadConfig(JqConfig* config);
/// Dotted IPv4 text or a host name to an IPv4 address in network byte order;
/// all ones when it cannot be resolved.
uint32_t jqResolveAddr(const char* host);
/// Logs a socket failure with the descriptor (unless -1) and errno's text.
void jq_socket_error(const char* message, int fd);

/// Registers the listener with the loop (when the loop starts).
void jqSocketStartAccepting();
/// Removes the accept registration, unlinks the Unix socket file and closes
/// the listener.
void jqSocketClose();

/// The active tick period (from job_restart_timeout).
timeval jqIdleTimeout();
/// Connect time limit of HTTP jobs (from connection_timeout).
timeval jqHttpJobConnectionTimeout();

#endif // JQSOCKETSERVER_H

#pragma once
// TLS over any stream socket through OpenSSL. Client streams verify the peer:
// the chain against the default trust store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) and the certificate against the host name given with
// tls_stream_set_hostname. The handshake runs inside the first read or write.
// Streams belong to one vCPU; contexts may be shared.

#include <cerrno>
#include <string>

#include "zentho/net/socket.h"

namespace zentho::net {

class TLSContext : public Object {
public:
    virtual int set_pass_phrase(const char* pass) = 0;
    // PEM text; 0 or -1 with the OpenSSL reason logged
    virtual int set_cert(const char* cert) = 0;
    virtual int set_pkey(const char* key, const char* pass = nullptr) = 0;
};

enum class SecurityRole { Client = 1, Server = 2 };

// TLS 1.2 or 1.3, whichever is the highest the peer speaks.
constexpr int TLS_1_2_OR_LATER = 3;
// version 0: any TLS version; 1: TLS 1.1; TLS_1_2_OR_LATER; otherwise TLS 1.2
// only. Null on failure.
// Client sessions are shared by the contexts made without a certificate, with
// the same version, while SSL_CERT_FILE and SSL_CERT_DIR name the same.
TLSContext* new_tls_context(const char* cert = nullptr, const char* key = nullptr, const char* pass = nullptr,
                            int version = 0);
ISocketStream* new_tls_stream(TLSContext* ctx, ISocketStream* base, SecurityRole role, bool ownership);
// Every stream it connects is a client TLS stream that owns the connection.
ISocketClient* new_tls_client(TLSContext* ctx, ISocketClient* base, bool ownership);
// Accepted streams are server TLS streams; the handler gets them instead of the plain ones.
ISocketServer* new_tls_server(TLSContext* ctx, ISocketServer* base, bool ownership);
// Sets SNI (for names, not address literals) and the name the certificate must match.
// On a client stream before its handshake it also offers the session kept for
// this name and peer address by any context of the process that trusts the
// same (see new_tls_context): reconnects, and other vCPUs' first connections,
// resume it.
int tls_stream_set_hostname(ISocketStream* stream, const char* host);
// Runs the handshake now (within the stream's timeout) instead of inside the
// first read or write: 0, or -1 with errno.
int tls_stream_handshake(ISocketStream* stream);

// Whether the handshake made on stream (or the TLS stream under it) resumed a session.
bool tls_stream_session_reused(ISocketStream* stream);
// Whether the TLS stream in stream holds bytes taken off the connection that its
// reader has not read (the rest of a record, or records read ahead): a poll of
// the socket does not see them. False for a stream without TLS.
bool tls_stream_holds_unread(ISocketStream* stream);

// A peer whose certificate does not verify fails with this errno: final, asking
// again cannot help. A failed handshake (a protocol version or alert, a peer
// that does not answer TLS) fails with EPROTO; both keep their reason as the
// error detail (zentho/thread/error_detail.h).
constexpr int TLS_VERIFY_FAILED = EKEYREJECTED;
// The text of the process's latest verification failure ("" before any), for
// error messages made far from the stream (any thread).
std::string tls_last_verify_failure();

}  // namespace zentho::net

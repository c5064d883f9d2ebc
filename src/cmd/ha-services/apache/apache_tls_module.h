/* The boundary between the health check and its TLS module (apache_tls.so,
 * the only part of the agent linked with OpenSSL).  The check loads the
 * module the first time a TLS check is configured and reaches it through
 * the table of plain C functions below: no C++ object, exception or
 * allocation crosses, so the module and the program may each carry their
 * own copy of the C++ runtime.  Every handle is made and freed by the
 * module; texts are copied into the caller's buffers. */
#ifndef APACHE_TLS_MODULE_H
#define APACHE_TLS_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a record below changes shape. */
#define APACHE_TLS_ABI 1

/* The module's file, looked for beside the running program. */
#define APACHE_TLS_MODULE_FILE "apache_tls.so"
/* Its one exported symbol, of type apache_tls_entry_fn. */
#define APACHE_TLS_ENTRY "apache_tls_module_open"

/* What the program lends the module. */
typedef struct apache_tls_host {
    unsigned abi;
    /* Waits until fd is ready for events (poll's) or the deadline passes,
     * on the program's millisecond clock: 1 ready, 0 deadline, -1 failure
     * (errno set). */
    int (*wait_fd)(int fd, short events, int64_t deadline_ms);
} apache_tls_host;

/* What a handshake learnt of the server. */
typedef struct apache_tls_peer {
    int have_expiry;
    int64_t expires; /* the certificate's notAfter, seconds since the epoch */
    int resumed;     /* an earlier session was resumed */
} apache_tls_peer;

typedef struct apache_tls_client apache_tls_client;
typedef struct apache_tls_conn apache_tls_conn;

typedef struct apache_tls_module {
    unsigned abi;
    /* A client that verifies the certificate chain and name, or not; it
     * keeps one session per key for resumption.  Null with the reason in
     * why when the library cannot be set up. */
    apache_tls_client *(*client_new)(int verify, char *why, size_t why_size);
    void (*client_free)(apache_tls_client *client);
    /* The handshake on the connected, non-blocking socket fd (not owned)
     * until the deadline.  server_name (may be empty) is sent as SNI and,
     * with verification on, checked against the certificate (empty: the
     * address text is checked instead); session_key names the session
     * kept for reuse.  Null with the reason in why on failure. */
    apache_tls_conn *(*handshake)(apache_tls_client *client, int fd, const char *server_name,
                                  const char *address, const char *session_key, int64_t deadline_ms,
                                  apache_tls_peer *peer, char *why, size_t why_size);
    /* Bytes moved (> 0), the end of the stream (0), a failure (-1, the
     * reason through error) or the deadline (-2). */
    long (*send)(apache_tls_conn *conn, const char *data, size_t size, int64_t deadline_ms);
    long (*receive)(apache_tls_conn *conn, char *data, size_t size, int64_t deadline_ms);
    /* The reason of the connection's last failure. */
    void (*error)(const apache_tls_conn *conn, char *why, size_t why_size);
    /* Keeps the session with its client, sends close_notify without
     * waiting for the server's and frees the connection. */
    void (*close)(apache_tls_conn *conn);
} apache_tls_module;

/* Null when the module cannot serve this host's ABI.  The host record
 * must outlive every use of the module. */
typedef const apache_tls_module *(*apache_tls_entry_fn)(const apache_tls_host *host);

#ifdef __cplusplus
}
#endif

#endif /* APACHE_TLS_MODULE_H */

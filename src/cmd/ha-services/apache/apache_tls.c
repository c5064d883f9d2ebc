/* The health check's TLS module, over OpenSSL: a client context made once
 * per check, handshakes on the probe's non-blocking socket within its
 * deadline, and one kept session per address and port for resumption.
 * Built as apache_tls.so, the only part of the agent linked with OpenSSL,
 * and reached only through the table of apache_tls_module.h.  It is plain
 * C: it needs no C++ runtime of its own beside the program's, and nothing
 * it makes leaves it but through that table. */
#define _GNU_SOURCE
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "apache_tls_module.h"

/* The program's wait, set once by the entry point. */
static const apache_tls_host *host;

struct kept_session {
    char *key;
    SSL_SESSION *session;
};

struct apache_tls_client {
    SSL_CTX *context;
    int verify;
    /* One session per key (an address and port: a few dozen at most). */
    struct kept_session *kept;
    size_t kept_count;
    size_t kept_room;
};

struct apache_tls_conn {
    SSL *ssl;
    int fd;
    apache_tls_client *owner;
    char *key;
    char error[256];
};

static void copy_text(const char *text, char *out, size_t size) {
    if (size > 0) snprintf(out, size, "%s", text);
}

/* The library's first queued error, or fallback when there is none; the
 * queue is emptied. */
static void library_error(const char *fallback, char *out, size_t size) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        copy_text(fallback, out, size);
    } else if (size > 0) {
        ERR_error_string_n(code, out, size);
    }
}

static struct kept_session *find_kept(apache_tls_client *client, const char *key) {
    for (size_t i = 0; i < client->kept_count; ++i) {
        if (strcmp(client->kept[i].key, key) == 0) return &client->kept[i];
    }
    return NULL;
}

/* Keeps the session of a finished exchange for the next probe of its key;
 * without memory it is simply not kept. */
static void keep_session(apache_tls_client *client, const char *key, SSL *ssl) {
    SSL_SESSION *session = SSL_get1_session(ssl);
    if (session == NULL) return;
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        return;
    }
    struct kept_session *slot = find_kept(client, key);
    if (slot != NULL) {
        SSL_SESSION_free(slot->session);
        slot->session = session;
        return;
    }
    if (client->kept_count == client->kept_room) {
        size_t room = client->kept_room == 0 ? 8 : client->kept_room * 2;
        struct kept_session *grown = realloc(client->kept, room * sizeof *grown);
        if (grown == NULL) {
            SSL_SESSION_free(session);
            return;
        }
        client->kept = grown;
        client->kept_room = room;
    }
    char *copy = strdup(key);
    if (copy == NULL) {
        SSL_SESSION_free(session);
        return;
    }
    client->kept[client->kept_count].key = copy;
    client->kept[client->kept_count].session = session;
    ++client->kept_count;
}

static apache_tls_client *client_new(int verify, char *why, size_t why_size) {
    /* The system's OpenSSL configuration file is not read: a probe needs
     * none of what it sets up.  (The error texts stay: the reasons in the
     * log name what failed.) */
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == NULL) {
        library_error("cannot make a TLS context", why, why_size);
        return NULL;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    /* A server that closes without close_notify has still answered. */
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    /* The read and write buffers go back while a connection is idle. */
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    if (verify != 0) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            library_error("cannot load the trusted certificates", why, why_size);
            SSL_CTX_free(context);
            return NULL;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, NULL);
    }
    apache_tls_client *client = calloc(1, sizeof *client);
    if (client == NULL) {
        SSL_CTX_free(context);
        copy_text("out of memory", why, why_size);
        return NULL;
    }
    client->context = context;
    client->verify = verify != 0;
    return client;
}

static void client_free(apache_tls_client *client) {
    if (client == NULL) return;
    for (size_t i = 0; i < client->kept_count; ++i) {
        SSL_SESSION_free(client->kept[i].session);
        free(client->kept[i].key);
    }
    free(client->kept);
    SSL_CTX_free(client->context);
    free(client);
}

/* What the socket must become ready for before the call that gave code
 * (SSL_get_error's) is made again; 0 when waiting does not help. */
static short wanted_events(int code) {
    if (code == SSL_ERROR_WANT_READ) return POLLIN;
    if (code == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
}

static apache_tls_conn *handshake_failed(SSL *ssl, const char *reason, char *why, size_t why_size) {
    if (reason != NULL) copy_text(reason, why, why_size);
    SSL_free(ssl);
    return NULL;
}

static apache_tls_conn *handshake(apache_tls_client *client, int fd, const char *name,
                                  const char *address, const char *key, int64_t deadline_ms,
                                  apache_tls_peer *peer, char *why, size_t why_size) {
    if (name == NULL) name = "";
    SSL *ssl = SSL_new(client->context);
    if (ssl == NULL) {
        library_error("out of memory", why, why_size);
        return NULL;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        library_error("cannot attach the socket", why, why_size);
        return handshake_failed(ssl, NULL, why, why_size);
    }
    if (name[0] != '\0') SSL_set_tlsext_host_name(ssl, name);
    if (client->verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        int set = name[0] == '\0' ? X509_VERIFY_PARAM_set1_ip_asc(param, address)
                                  : X509_VERIFY_PARAM_set1_host(param, name, 0);
        if (set != 1) {
            library_error("cannot set the name to verify", why, why_size);
            return handshake_failed(ssl, NULL, why, why_size);
        }
    }
    struct kept_session *kept = find_kept(client, key);
    if (kept != NULL) SSL_set_session(ssl, kept->session);

    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        int code = SSL_get_error(ssl, rc);
        short events = wanted_events(code);
        int ready = events != 0 ? host->wait_fd(fd, events, deadline_ms) : -1;
        if (ready == 1) continue;
        if (ready == 0)
            return handshake_failed(ssl, "no handshake within the time-out", why, why_size);
        if (client->verify && SSL_get_verify_result(ssl) != X509_V_OK) {
            snprintf(why, why_size, "certificate not accepted: %s",
                     X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
            ERR_clear_error();
            return handshake_failed(ssl, NULL, why, why_size);
        }
        if (code == SSL_ERROR_SYSCALL && errno != 0) {
            copy_text(strerror(errno), why, why_size);
            ERR_clear_error();
            return handshake_failed(ssl, NULL, why, why_size);
        }
        library_error("the server ended the handshake", why, why_size);
        return handshake_failed(ssl, NULL, why, why_size);
    }

    peer->resumed = SSL_session_reused(ssl) == 1 ? 1 : 0;
    X509 *certificate = SSL_get1_peer_certificate(ssl);
    if (certificate != NULL) {
        struct tm parts;
        memset(&parts, 0, sizeof parts);
        if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) == 1) {
            peer->have_expiry = 1;
            peer->expires = (int64_t)timegm(&parts);
        }
        X509_free(certificate);
    }
    apache_tls_conn *conn = calloc(1, sizeof *conn);
    char *key_copy = strdup(key);
    if (conn == NULL || key_copy == NULL) {
        free(conn);
        free(key_copy);
        return handshake_failed(ssl, "out of memory", why, why_size);
    }
    conn->ssl = ssl;
    conn->fd = fd;
    conn->owner = client;
    conn->key = key_copy;
    return conn;
}

/* After a call that moved nothing: 1 to try again once the socket is
 * ready, -2 at the deadline, -1 on failure (the reason kept). */
static long retry(apache_tls_conn *conn, int result, int64_t deadline_ms) {
    int code = SSL_get_error(conn->ssl, result);
    short events = wanted_events(code);
    if (events == 0) {
        if (code == SSL_ERROR_SYSCALL && errno != 0) {
            copy_text(strerror(errno), conn->error, sizeof conn->error);
        } else {
            library_error("TLS failure", conn->error, sizeof conn->error);
        }
        return -1;
    }
    int ready = host->wait_fd(conn->fd, events, deadline_ms);
    if (ready == 0) return -2;
    if (ready < 0) {
        copy_text(strerror(errno), conn->error, sizeof conn->error);
        return -1;
    }
    return 1;
}

static long conn_send(apache_tls_conn *conn, const char *data, size_t size, int64_t deadline_ms) {
    for (;;) {
        int n = SSL_write(conn->ssl, data, (int)size);
        if (n > 0) return n;
        long wait = retry(conn, n, deadline_ms);
        if (wait != 1) return wait;
    }
}

static long conn_receive(apache_tls_conn *conn, char *data, size_t size, int64_t deadline_ms) {
    for (;;) {
        int n = SSL_read(conn->ssl, data, (int)size);
        if (n > 0) return n;
        if (SSL_get_error(conn->ssl, n) == SSL_ERROR_ZERO_RETURN) return 0;
        long wait = retry(conn, n, deadline_ms);
        if (wait != 1) return wait;
    }
}

static void conn_error(const apache_tls_conn *conn, char *why, size_t why_size) {
    copy_text(conn->error, why, why_size);
}

static void conn_close(apache_tls_conn *conn) {
    if (conn == NULL) return;
    keep_session(conn->owner, conn->key, conn->ssl);
    /* One close_notify without waiting for the server's. */
    SSL_shutdown(conn->ssl);
    ERR_clear_error();
    SSL_free(conn->ssl);
    free(conn->key);
    free(conn);
}

static const apache_tls_module table = {
    APACHE_TLS_ABI, client_new,   client_free, handshake,
    conn_send,      conn_receive, conn_error,  conn_close,
};

__attribute__((visibility("default"))) const apache_tls_module *apache_tls_module_open(
    const apache_tls_host *program) {
    if (program == NULL || program->abi != APACHE_TLS_ABI || program->wait_fd == NULL) return NULL;
    host = program;
    return &table;
}

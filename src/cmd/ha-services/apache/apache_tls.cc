// The health check's TLS module, over OpenSSL: a client context made once
// per check, handshakes on the probe's non-blocking socket within its
// deadline, and one kept session per address and port for resumption.
// Built as apache_tls.so, the only part of the agent linked with OpenSSL,
// and reached only through the C table of apache_tls_module.h: every
// entry catches what it could throw, and its objects never leave it.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>

#include "apache_tls_module.h"

namespace {

// The program's clock and wait, set once by the entry point.
const apache_tls_host *host = nullptr;

void copy_text(const std::string &text, char *out, size_t size) {
    if (size == 0) return;
    std::snprintf(out, size, "%s", text.c_str());
}

std::string library_error(const char *fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

struct apache_tls_client {
    SSL_CTX *context;
    bool verify;
    std::map<std::string, SSL_SESSION *> sessions;

    ~apache_tls_client() {
        for (auto &kept : sessions) SSL_SESSION_free(kept.second);
        SSL_CTX_free(context);
    }

    // Keeps the session of a finished exchange for the next probe.
    void keep(const std::string &key, SSL *ssl) {
        SSL_SESSION *session = SSL_get1_session(ssl);
        if (session == nullptr) return;
        if (SSL_SESSION_is_resumable(session) != 1) {
            SSL_SESSION_free(session);
            return;
        }
        SSL_SESSION *&slot = sessions[key];
        if (slot != nullptr) SSL_SESSION_free(slot);
        slot = session;
    }
};

struct apache_tls_conn {
    SSL *ssl;
    int fd;
    apache_tls_client *owner;
    std::string key;
    std::string error;

    // After a call that moved nothing: 1 to try again once the socket is
    // ready, -2 at the deadline, -1 on failure.
    long retry(int result, int64_t deadline_ms) {
        int code = SSL_get_error(ssl, result);
        short events = 0;
        if (code == SSL_ERROR_WANT_READ) events = POLLIN;
        if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) {
            error = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                            : library_error("TLS failure");
            return -1;
        }
        int ready = host->wait_fd(fd, events, deadline_ms);
        if (ready == 0) return -2;
        if (ready < 0) {
            error = std::strerror(errno);
            return -1;
        }
        return 1;
    }
};

namespace {

apache_tls_client *client_new(int verify, char *why, size_t why_size) {
    // The system's OpenSSL configuration file is not read: a probe needs
    // none of what it sets up.  (The error texts stay: the reasons in the
    // log name what failed.)
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        copy_text(library_error("cannot make a TLS context"), why, why_size);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A server that closes without close_notify has still answered.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The read and write buffers go back while a connection is idle.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    if (verify != 0) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            copy_text(library_error("cannot load the trusted certificates"), why, why_size);
            SSL_CTX_free(context);
            return nullptr;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    auto *client = new (std::nothrow) apache_tls_client{context, verify != 0, {}};
    if (client == nullptr) {
        SSL_CTX_free(context);
        copy_text("out of memory", why, why_size);
    }
    return client;
}

void client_free(apache_tls_client *client) {
    delete client;
}

apache_tls_conn *handshake(apache_tls_client *client, int fd, const char *name_text,
                           const char *address, const char *key_text, int64_t deadline_ms,
                           apache_tls_peer *peer, char *why, size_t why_size) try {
    const std::string name = name_text != nullptr ? name_text : "";
    SSL *ssl = SSL_new(client->context);
    if (ssl == nullptr) {
        copy_text(library_error("out of memory"), why, why_size);
        return nullptr;
    }
    auto fail = [&](const std::string &reason) -> apache_tls_conn * {
        copy_text(reason, why, why_size);
        SSL_free(ssl);
        return nullptr;
    };
    if (SSL_set_fd(ssl, fd) != 1) return fail(library_error("cannot attach the socket"));
    if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (client->verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        int set = name.empty() ? X509_VERIFY_PARAM_set1_ip_asc(param, address)
                               : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        if (set != 1) return fail(library_error("cannot set the name to verify"));
    }
    std::string key = key_text;
    auto kept = client->sessions.find(key);
    if (kept != client->sessions.end()) SSL_set_session(ssl, kept->second);

    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        int code = SSL_get_error(ssl, rc);
        short events = code == SSL_ERROR_WANT_READ    ? POLLIN
                       : code == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                      : 0;
        int ready = events != 0 ? host->wait_fd(fd, events, deadline_ms) : -1;
        if (ready == 1) continue;
        if (ready == 0) return fail("no handshake within the time-out");
        if (client->verify && SSL_get_verify_result(ssl) != X509_V_OK) {
            std::string reason = std::string("certificate not accepted: ") +
                                 X509_verify_cert_error_string(SSL_get_verify_result(ssl));
            ERR_clear_error();
            return fail(reason);
        }
        if (code == SSL_ERROR_SYSCALL && errno != 0) {
            std::string reason = std::strerror(errno);
            ERR_clear_error();
            return fail(reason);
        }
        return fail(library_error("the server ended the handshake"));
    }

    peer->resumed = SSL_session_reused(ssl) == 1 ? 1 : 0;
    X509 *certificate = SSL_get1_peer_certificate(ssl);
    if (certificate != nullptr) {
        tm parts{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) == 1) {
            peer->have_expiry = 1;
            peer->expires = static_cast<int64_t>(timegm(&parts));
        }
        X509_free(certificate);
    }
    auto *conn = new (std::nothrow) apache_tls_conn{ssl, fd, client, std::move(key), {}};
    if (conn == nullptr) return fail("out of memory");
    return conn;
} catch (...) {
    // Only an allocation can throw here; the SSL object is lost with it.
    copy_text("out of memory", why, why_size);
    return nullptr;
}

long send(apache_tls_conn *conn, const char *data, size_t size, int64_t deadline_ms) try {
    for (;;) {
        int n = SSL_write(conn->ssl, data, static_cast<int>(size));
        if (n > 0) return n;
        long wait = conn->retry(n, deadline_ms);
        if (wait != 1) return wait;
    }
} catch (...) {
    return -1;
}

long receive(apache_tls_conn *conn, char *data, size_t size, int64_t deadline_ms) try {
    for (;;) {
        int n = SSL_read(conn->ssl, data, static_cast<int>(size));
        if (n > 0) return n;
        if (SSL_get_error(conn->ssl, n) == SSL_ERROR_ZERO_RETURN) return 0;
        long wait = conn->retry(n, deadline_ms);
        if (wait != 1) return wait;
    }
} catch (...) {
    return -1;
}

void error(const apache_tls_conn *conn, char *why, size_t why_size) {
    copy_text(conn->error, why, why_size);
}

void close(apache_tls_conn *conn) {
    try {
        conn->owner->keep(conn->key, conn->ssl);
    } catch (...) {
        // The session is not kept: the next probe makes a full handshake.
    }
    // One close_notify without waiting for the server's.
    SSL_shutdown(conn->ssl);
    ERR_clear_error();
    SSL_free(conn->ssl);
    delete conn;
}

const apache_tls_module table = {
    APACHE_TLS_ABI, client_new, client_free, handshake, send, receive, error, close,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const apache_tls_module *apache_tls_module_open(
    const apache_tls_host *program) {
    if (program == nullptr || program->abi != APACHE_TLS_ABI || program->wait_fd == nullptr) {
        return nullptr;
    }
    host = program;
    return &table;
}

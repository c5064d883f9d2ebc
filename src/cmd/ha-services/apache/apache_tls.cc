// The TLS seam of the health check, over OpenSSL: a client context made
// once per check, handshakes on the probe's non-blocking socket within its
// deadline, and one kept session per address and port for resumption.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cstring>
#include <ctime>

#include "apache_check_internal.h"

namespace apache {

namespace {

std::string library_error(const char *fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

class OpenSslClient;

class TlsStream : public Stream {
  public:
    TlsStream(SSL *ssl, int fd, OpenSslClient *owner, std::string key)
        : ssl_(ssl), fd_(fd), owner_(owner), key_(std::move(key)) {}
    ~TlsStream() override;

    long send(const char *data, std::size_t size, int64_t deadline_ms) override {
        for (;;) {
            int n = SSL_write(ssl_, data, static_cast<int>(size));
            if (n > 0) return n;
            long wait = retry(n, deadline_ms);
            if (wait != 1) return wait;
        }
    }

    long receive(char *data, std::size_t size, int64_t deadline_ms) override {
        for (;;) {
            int n = SSL_read(ssl_, data, static_cast<int>(size));
            if (n > 0) return n;
            int code = SSL_get_error(ssl_, n);
            if (code == SSL_ERROR_ZERO_RETURN) return 0;
            long wait = retry(n, deadline_ms);
            if (wait != 1) return wait;
        }
    }

    std::string error() const override { return error_; }

  private:
    // After a call that moved nothing: 1 to try again once the socket is
    // ready, -2 at the deadline, -1 on failure.
    long retry(int result, int64_t deadline_ms) {
        int code = SSL_get_error(ssl_, result);
        short events = 0;
        if (code == SSL_ERROR_WANT_READ) events = POLLIN;
        if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) {
            error_ = code == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno)
                                                             : library_error("TLS failure");
            return -1;
        }
        int ready = wait_fd(fd_, events, deadline_ms);
        if (ready == 0) return -2;
        if (ready < 0) {
            error_ = std::strerror(errno);
            return -1;
        }
        return 1;
    }

    SSL *ssl_;
    int fd_;
    OpenSslClient *owner_;
    std::string key_;
    std::string error_;
};

class OpenSslClient : public TlsClient {
  public:
    OpenSslClient(SSL_CTX *context, bool verify) : context_(context), verify_(verify) {}
    ~OpenSslClient() override {
        for (auto &kept : sessions_) SSL_SESSION_free(kept.second);
        SSL_CTX_free(context_);
    }

    std::unique_ptr<Stream> handshake(int fd, const std::string &name, const std::string &address,
                                      const std::string &key, int64_t deadline_ms, TlsPeer *peer,
                                      std::string *why) override {
        SSL *ssl = SSL_new(context_);
        if (ssl == nullptr) {
            *why = library_error("out of memory");
            return nullptr;
        }
        if (SSL_set_fd(ssl, fd) != 1) {
            *why = library_error("cannot attach the socket");
            SSL_free(ssl);
            return nullptr;
        }
        if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
        if (verify_) {
            X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
            int set = name.empty() ? X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
            if (set != 1) {
                *why = library_error("cannot set the name to verify");
                SSL_free(ssl);
                return nullptr;
            }
        }
        auto kept = sessions_.find(key);
        if (kept != sessions_.end()) SSL_set_session(ssl, kept->second);

        for (;;) {
            int rc = SSL_connect(ssl);
            if (rc == 1) break;
            int code = SSL_get_error(ssl, rc);
            short events = code == SSL_ERROR_WANT_READ    ? POLLIN
                           : code == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                          : 0;
            int ready = events != 0 ? wait_fd(fd, events, deadline_ms) : -1;
            if (ready == 1) continue;
            if (ready == 0) {
                *why = "no handshake within the time-out";
            } else if (verify_ && SSL_get_verify_result(ssl) != X509_V_OK) {
                *why = std::string("certificate not accepted: ") +
                       X509_verify_cert_error_string(SSL_get_verify_result(ssl));
                ERR_clear_error();
            } else if (code == SSL_ERROR_SYSCALL && errno != 0) {
                *why = std::strerror(errno);
                ERR_clear_error();
            } else {
                *why = library_error("the server ended the handshake");
            }
            SSL_free(ssl);
            return nullptr;
        }

        peer->resumed = SSL_session_reused(ssl) == 1;
        X509 *certificate = SSL_get1_peer_certificate(ssl);
        if (certificate != nullptr) {
            tm parts{};
            if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) == 1) {
                peer->have_expiry = true;
                peer->expires = static_cast<int64_t>(timegm(&parts));
            }
            X509_free(certificate);
        }
        return std::make_unique<TlsStream>(ssl, fd, this, key);
    }

    // Keeps the session of a finished exchange for the next probe.
    void keep(const std::string &key, SSL *ssl) {
        SSL_SESSION *session = SSL_get1_session(ssl);
        if (session == nullptr) return;
        if (SSL_SESSION_is_resumable(session) != 1) {
            SSL_SESSION_free(session);
            return;
        }
        SSL_SESSION *&slot = sessions_[key];
        if (slot != nullptr) SSL_SESSION_free(slot);
        slot = session;
    }

  private:
    SSL_CTX *context_;
    bool verify_;
    std::map<std::string, SSL_SESSION *> sessions_;
};

TlsStream::~TlsStream() {
    owner_->keep(key_, ssl_);
    // One close_notify without waiting for the server's.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
}

}  // namespace

std::unique_ptr<TlsClient> make_tls_client(bool verify, std::string *why) {
    // The system's OpenSSL configuration file is not read: a probe needs
    // none of what it sets up.  (The error texts stay: the reasons in the
    // log name what failed.)
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *why = library_error("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A server that closes without close_notify has still answered.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The read and write buffers go back while a connection is idle.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    if (verify) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            *why = library_error("cannot load the trusted certificates");
            SSL_CTX_free(context);
            return nullptr;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    return std::make_unique<OpenSslClient>(context, verify);
}

}  // namespace apache

// What the health check's source files share: the parsed check, the HTTP
// request and answer helpers, and the byte streams the probe talks through
// (plain TCP here; TLS in the module built from apache_tls.c, which
// apache_tls_load.cc loads and wraps).
#ifndef APACHE_CHECK_INTERNAL_H
#define APACHE_CHECK_INTERNAL_H

#include <regex.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apache.h"

namespace apache {

// ---------------------------------------------------------------------------
// HTTP.

struct StatusRange {
    int low;
    int high;
};

// Parses an accepted-status list: codes and ranges separated by commas,
// blanks allowed ("200-399", "200, 301-302").  Codes are 100 to 599.  On a
// bad list returns false with the reason in *why.
bool parse_status_list(const char *text, std::vector<StatusRange> *ranges, std::string *why);
bool status_accepted(const std::vector<StatusRange> &ranges, int status);

// The request of an HTTP check, with CRLF line ends.
std::string http_request(const std::string &path, const std::string &host,
                         const std::string &version);

// Reads an HTTP answer as it arrives, keeping only what the check needs:
// the status line, then (when the body is wanted) the body's first
// body_limit bytes, decoded from chunks when the server sends them so.
class HttpAnswer {
  public:
    static constexpr std::size_t kHeaderLimit = 16384;

    HttpAnswer(bool want_body, std::size_t body_limit)
        : want_body_(want_body), body_limit_(body_limit) {}

    // Takes the next bytes.  Returns true once the check has what it needs
    // (or the answer is known to be bad).
    bool feed(const char *data, std::size_t size);
    // The stream ended: what arrived is all there is.
    void end();

    bool done() const { return done_; }
    // Empty when the answer is well formed so far.
    const std::string &error() const { return error_; }
    int status() const { return status_; }
    const std::string &body() const { return body_; }

  private:
    bool parse_head();
    bool take_body(const char *data, std::size_t size);
    bool take_chunks(const char *data, std::size_t size);
    bool finish(std::string error = std::string());

    bool want_body_;
    std::size_t body_limit_;
    std::string head_;
    std::string body_;
    std::string chunk_line_;
    bool in_body_ = false;
    bool chunked_ = false;
    bool have_length_ = false;
    uint64_t length_left_ = 0;
    uint64_t chunk_left_ = 0;
    bool chunk_data_end_ = false;  // a chunk's data ended, its CRLF follows
    bool done_ = false;
    int status_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------
// Streams.

// The outcome of a stream operation: bytes moved (> 0), the end of the
// stream (0), a failure (-1, the reason in error()) or the deadline (-2).
class Stream {
  public:
    virtual ~Stream() = default;
    virtual long send(const char *data, std::size_t size, int64_t deadline_ms) = 0;
    virtual long receive(char *data, std::size_t size, int64_t deadline_ms) = 0;
    virtual std::string error() const = 0;
};

// Waits until fd is ready for events or the deadline (on vela::Env's
// millisecond clock) passes: 1 ready, 0 deadline, -1 failure.
int wait_fd(int fd, short events, int64_t deadline_ms);

// A stream over a connected, non-blocking TCP socket (not owned).
std::unique_ptr<Stream> plain_stream(int fd);

// The TLS seam.  A client keeps its settings and the sessions of earlier
// probes, so that a probe of the same address and port can resume one.
struct TlsPeer {
    bool have_expiry = false;
    int64_t expires = 0;   // the server certificate's notAfter, seconds since the epoch
    bool resumed = false;  // an earlier probe's session was resumed
};

class TlsClient {
  public:
    virtual ~TlsClient() = default;
    // Runs the handshake on the connected socket fd (not owned) until the
    // deadline.  server_name is sent as SNI and, with verification on,
    // checked against the certificate (empty: the address text is checked
    // instead).  session_key names the session kept for reuse.  Null with
    // the reason in *why on failure.
    virtual std::unique_ptr<Stream> handshake(int fd, const std::string &server_name,
                                              const std::string &address,
                                              const std::string &session_key, int64_t deadline_ms,
                                              TlsPeer *peer, std::string *why) = 0;
};

// A client that verifies the certificate chain and name, or not, from the
// TLS module (loaded on the first call).  Null with the reason in *why when
// the module cannot be loaded or the library cannot be set up.
std::unique_ptr<TlsClient> make_tls_client(bool verify, std::string *why);

// The probe without a check: the request and scoring of svc_probe, for an
// address of either family.
float probe_plain(const vela_ip_entry *ip, int port, const vela_ptable *table, int log_errors);

}  // namespace apache

// The check built from its properties.
struct svc_check {
    ~svc_check();

    bool http = false;  // Probe_path set: an HTTP GET is checked
    std::string path;
    std::string host;  // Probe_host, or empty for the probed address
    std::string version = "1.1";
    std::vector<apache::StatusRange> statuses;
    std::string status_text = "200-399";
    bool has_pattern = false;
    std::string pattern_text;
    regex_t pattern{};
    int slow_percent = 0;
    int timeout_ms = 0;
    int interval_ms = 0;
    bool again = false;
    bool tls_all = false;
    std::vector<int> tls_ports;
    bool verify = false;
    int warn_days = 0;
    std::unique_ptr<apache::TlsClient> tls;

    // The certificate warning of the last probe pass, and whether the
    // resource's status shows it.
    std::string warning;
    std::string shown;
};

#endif  // APACHE_CHECK_INTERNAL_H

// The optional health check: its properties, their validation, and the
// probe that uses them (an HTTP GET with an accepted status and body
// pattern, over TCP or TLS, within a millisecond budget).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <string>

#include "apache_check_internal.h"
#include "vela_internal.h"

namespace {

// The first part of the body that a pattern is matched against.
constexpr std::size_t kBodyLimit = 16384;
// What the plain probe sends; the check sends it too when no path is set.
constexpr char kPlainRequest[] = "HEAD / HTTP/1.0\n\n";

// An empty string counts as unset just like a null pointer, so a property that exists but holds no
// text leaves its check off.
bool unset(const char *text) {
    return text == nullptr || text[0] == '\0';
}

// Whether text holds a blank or control character, which would end or
// split a request line or header.
bool has_blank_or_control(const char *text) {
    // The bytes are read as unsigned char, since with a signed char the bytes from 0x80 up would
    // be negative and pass the <= ' ' test. UTF-8 text is therefore accepted, while a space, tab,
    // CR, LF or DEL is not.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p <= ' ' || *p == 0x7f) return true;
    }
    return false;
}

// Reads one property: from -x (a bad value there fails), else from the
// cluster (absent: unset).
enum class Read { kSet, kUnset, kBad };
// The argument lookup's result steers the rest: 0 is a value found, 1 is no such -x option, and 2
// is a value that does not parse. Only 2 is an error for the caller. With cluster false, a missing
// option ends the search at once.
Read read_prop(int argc, char *argv[], bool cluster, const char *name, int type,
               orva_extprop_value **value) {
    *value = nullptr;
    int rc = vela_get_ext_prop_from_args(argc, argv, name, type, value);
    if (rc == 2) {
        vela_syslog(LOG_ERR, "Property %s has a value that cannot be read.", name);
        return Read::kBad;
    }
    if (rc == 1 && !cluster) return Read::kUnset;
    if (rc == 1) rc = vela_get_ext_prop_from_conf(name, value);
    if (rc != 0 || *value == nullptr) return Read::kUnset;
    // The cluster gives enumerations and booleans as ints.
    int kind = (*value)->ext_type;
    // The cluster lookup is not told which type is wanted, so the type is checked here before a
    // caller picks a member of val. A boolean delivered as an int passes, because the callers read
    // both through val_int. A value of another kind is treated as unset.
    if (kind != type && !(type == ORVA_PROP_BOOLEAN && kind == ORVA_PROP_INT)) return Read::kUnset;
    return Read::kSet;
}

// A true result implies that check.tls is set: build() makes the TLS client whenever tls_all is
// true or tls_ports is not empty. connected() relies on this when it calls the handshake without a
// null test.
bool tls_on(const svc_check &check, int port) {
    if (check.tls_all) return true;
    for (int p : check.tls_ports) {
        if (p == port) return true;
    }
    return false;
}

// Decides between CheckProbe and the plain probe. Settings such as Probe_interval_ms,
// Probe_again_on_partial or Probe_host alone do not change how a probe is made, so a check holding
// just those still uses the plain probe. A new property that affects the exchange itself must be
// added here, or it has no effect when set alone.
bool engine_on(const svc_check *check) {
    return check != nullptr && (check->http || check->tls_all || !check->tls_ports.empty() ||
                                check->timeout_ms > 0 || check->slow_percent > 0);
}

// The address of an entry as a socket address and as text ("::1" for IPv6).
bool entry_address(const vela_ip_entry *ip, int port, sockaddr_storage *address, socklen_t *length,
                   std::string *text) {
    // The whole storage is cleared first, so that the fields not set below, such as the IPv6 flow
    // label and scope, are zero when passed to connect().
    std::memset(address, 0, sizeof *address);
    char buffer[INET6_ADDRSTRLEN] = "";
    if (port < 1 || port > 65535) return false;
    if (ip->family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in6->sin6_addr, ip->addr6, 16);
        *length = sizeof *in6;
        inet_ntop(AF_INET6, ip->addr6, buffer, sizeof buffer);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        // ip->addr is already in network byte order and is copied as it is, whereas the port is a
        // host integer and needs htons().
        in->sin_addr.s_addr = ip->addr;
        *length = sizeof *in;
        inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer);
    }
    *text = buffer;
    return true;
}

// The Host value: the property, or the probed address with its port unless
// that is the scheme's own.
std::string host_value(const svc_check &check, const std::string &address, int family, int port,
                       bool tls) {
    if (!check.host.empty()) return check.host;
    std::string host = family == AF_INET6 ? "[" + address + "]" : address;
    if (port != (tls ? 443 : 80)) host += ":" + std::to_string(port);
    return host;
}

// The TLS server name: the Host property without its port; none for an
// address, which a server name may not be.
std::string server_name(const svc_check &check) {
    std::string name = check.host;
    if (name.empty() || name[0] == '[') return std::string();
    std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) name.resize(colon);
    in6_addr scratch{};
    if (inet_pton(AF_INET, name.c_str(), &scratch) == 1) return std::string();
    return name;
}

// gmtime_r() fills a local struct rather than the shared buffer of gmtime(), and the result does
// not depend on the node's time zone, as the "UTC" in the text promises.
std::string utc_date(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// One probe with the check.
class CheckProbe {
  public:
    // The check is held by reference and is written to, since note_expiry() leaves its warning
    // there for svc_check_after_probe(). It must outlive the probe. The object itself serves one
    // probe and keeps the port and address text for the messages.
    CheckProbe(svc_check &check, const vela_ptable *table, int log_errors)
        : check_(check), table_(table), log_(log_errors != 0) {}

    // Returns 0.0 for healthy, 0.5 for a partial and 1.0 for a complete failure. A single deadline
    // is fixed before connecting and handed to every later step, so the connection, handshake,
    // request and answer share one budget instead of each getting its own.
    float run(const vela_ip_entry *ip, int port) {
        port_ = port;
        const int64_t start = vela::env()->now_millis();
        const int budget = svc_check_timeout_ms(&check_, table_);
        const int64_t deadline = start + budget;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!entry_address(ip, port, &address, &length, &text_)) {
            error("Failed to connect to %s port %d.", text_.c_str(), port);
            return 1.0f;
        }
        float score = exchange(address, length, ip->family, deadline);
        const int64_t took = vela::env()->now_millis() - start;
        // Lateness only lowers a healthy result; a score of 0.5 or 1.0 stands. Both sides are
        // scaled by 100 to stay in integers: with a budget of 2000 ms and 50 percent the limit is
        // 100000, so 1000 ms still passes and 1001 ms (100100) scores 0.5.
        if (score == 0.0f && check_.slow_percent > 0 &&
            took * 100 > static_cast<int64_t>(budget) * check_.slow_percent) {
            error(
                "Server %s port %d answered after %lld ms, later than %d%% of the %d ms time-out.",
                text_.c_str(), port, static_cast<long long>(took), check_.slow_percent, budget);
            score = 0.5f;
        }
        vela_syslog_debug(7, "Check of resource %s at %s port %d returned %1.1f after %lld ms.",
                          table_->r_name, text_.c_str(), port, static_cast<double>(score),
                          static_cast<long long>(took));
        return score;
    }

  private:
    // The format is argument 2 for the attribute because the implicit this is argument 1. The
    // finished text is logged through "%s", so a percent sign in a path or pattern is not taken as
    // a conversion. Text beyond 2047 characters is cut off.
    void error(const char *format, ...) VELA_PRINTF(2, 3) {
        if (!log_) return;
        char message[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        vela_syslog(LOG_ERR, "%s", message);
    }

    float exchange(const sockaddr_storage &address, socklen_t length, int family,
                   int64_t deadline) {
        // The socket is non-blocking so that connect() returns at once and the wait can be bounded
        // by the deadline. Close-on-exec keeps the descriptor out of programs the process starts.
        int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error("Failed to connect to %s port %d.", text_.c_str(), port_);
            return 1.0f;
        }
        // connected() has many early returns, so the descriptor is closed here, once for all of
        // them. The stream it creates is local to it and is destroyed before this close.
        float score = connected(fd, address, length, family, deadline);
        close(fd);
        return score;
    }

    float connected(int fd, const sockaddr_storage &address, socklen_t length, int family,
                    int64_t deadline) {
        int rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), length);
        if (rc != 0 && errno == EINPROGRESS) {
            // Writability only says that the connection attempt has ended, and a refused
            // connection is reported as writable too. SO_ERROR tells the two apart, and rc becomes
            // 0 only when it reads zero. A wait that runs out leaves rc non-zero and scores 1.0.
            int ready = apache::wait_fd(fd, POLLOUT, deadline);
            int problem = 0;
            socklen_t size = sizeof problem;
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size) == 0 &&
                problem == 0) {
                rc = 0;
            }
        }
        if (rc != 0) {
            error("Failed to connect to %s port %d.", text_.c_str(), port_);
            return 1.0f;
        }
        vela_syslog_debug(1, "Successfully connected to %s port %d for resource %s.", text_.c_str(),
                          port_, table_->r_name);

        const bool tls = tls_on(check_, port_);
        std::unique_ptr<apache::Stream> stream;
        if (tls) {
            apache::TlsPeer peer;
            std::string why;
            stream =
                check_.tls->handshake(fd, server_name(check_), text_,
                                      text_ + "/" + std::to_string(port_), deadline, &peer, &why);
            if (stream == nullptr) {
                error("TLS handshake with server %s port %d failed: %s.", text_.c_str(), port_,
                      why.c_str());
                return 1.0f;
            }
            if (peer.resumed) {
                vela_syslog_debug(1, "Resumed the TLS session with %s port %d.", text_.c_str(),
                                  port_);
            }
            // This comes before the request is sent, so an expiry warning is recorded even when
            // the server then fails to answer properly.
            note_expiry(peer);
        } else {
            stream = apache::plain_stream(fd);
        }

        // Without Probe_path the check may still be in use for its time-out, slow limit or TLS
        // ports. It then sends the plain probe's request, and read_any() judges the answer by the
        // plain probe's lenient rule.
        std::string request =
            check_.http
                ? apache::http_request(check_.path, host_value(check_, text_, family, port_, tls),
                                       check_.version)
                : std::string(kPlainRequest);
        std::size_t sent = 0;
        // A send may take only part of the request, so the loop goes on from the first unsent
        // byte. A result of 0 or below ends the probe through lost(), which scores 1.0.
        while (sent < request.size()) {
            long n = stream->send(request.data() + sent, request.size() - sent, deadline);
            if (n <= 0) return lost(n, *stream);
            sent += static_cast<std::size_t>(n);
        }
        return check_.http ? read_answer(*stream, deadline) : read_any(*stream, deadline);
    }

    // The plain request's rule: any answer, even the end of the stream,
    // is healthy; none in time is half a failure.
    float read_any(apache::Stream &stream, int64_t deadline) {
        char buffer[1024];
        // A single read is enough, because the content is not looked at. A result of 0 is the end
        // of the stream, -2 a passed deadline, and other negative values an error described by the
        // stream.
        long n = stream.receive(buffer, sizeof buffer, deadline);
        if (n >= 0) return 0.0f;
        if (n == -2) {
            error("No answer from server %s port %d in time.", text_.c_str(), port_);
        } else {
            error("Failed to communicate with server %s port %d: %s.", text_.c_str(), port_,
                  stream.error().c_str());
        }
        return 0.5f;
    }

    // Reads until the parser has what it needs, then tests in order: a well-formed answer, an
    // accepted status, a matching body. The first failing test is logged and scores 1.0. Unlike
    // read_any(), a time-out here is a complete failure, because an HTTP check needs the whole
    // answer.
    float read_answer(apache::Stream &stream, int64_t deadline) {
        apache::HttpAnswer answer(check_.has_pattern, kBodyLimit);
        char buffer[4096];
        while (!answer.done()) {
            long n = stream.receive(buffer, sizeof buffer, deadline);
            if (n < 0) return lost(n, stream);
            if (n == 0) {
                // The server closing the connection is not a failure in itself. The parser is told
                // of it and decides whether the answer was complete; if it was not, its error text
                // is reported below.
                answer.end();
                break;
            }
            answer.feed(buffer, static_cast<std::size_t>(n));
        }
        if (!answer.error().empty()) {
            error("Server %s port %d sent a bad answer to GET %s: %s.", text_.c_str(), port_,
                  check_.path.c_str(), answer.error().c_str());
            return 1.0f;
        }
        if (!apache::status_accepted(check_.statuses, answer.status())) {
            error("Server %s port %d answered GET %s with status %d, not one of %s.", text_.c_str(),
                  port_, check_.path.c_str(), answer.status(), check_.status_text.c_str());
            return 1.0f;
        }
        if (check_.has_pattern) {
            // The pattern sees the body as text, up to a first NUL byte.
            std::string body(answer.body().c_str());
            if (regexec(&check_.pattern, body.c_str(), 0, nullptr, 0) != 0) {
                error("The answer of server %s port %d to GET %s does not match %s.", text_.c_str(),
                      port_, check_.path.c_str(), check_.pattern_text.c_str());
                return 1.0f;
            }
        }
        return 0.0f;
    }

    // Turns a failed send or receive into its message and a complete failure. A result of 0 comes
    // only from the sending loop, since read_answer() handles the end of the stream itself; hence
    // the wording about the request.
    float lost(long n, const apache::Stream &stream) {
        if (n == -2) {
            error("No complete answer from server %s port %d within %d ms.", text_.c_str(), port_,
                  svc_check_timeout_ms(&check_, table_));
        } else if (n == 0) {
            error("Server %s port %d closed the connection before the request was sent.",
                  text_.c_str(), port_);
        } else {
            error("Failed to communicate with server %s port %d: %s.", text_.c_str(), port_,
                  stream.error().c_str());
        }
        return 1.0f;
    }

    void note_expiry(const apache::TlsPeer &peer) {
        if (check_.warn_days <= 0 || !peer.have_expiry) return;
        int64_t now = vela::env()->now_seconds();
        // With 14 days the limit is 14 * 86400 = 1209600 seconds: a certificate with exactly that
        // much left gives no warning, one with a second less does. An expired certificate has a
        // negative remainder and warns as well. The cast makes the product 64-bit, so a large
        // number of days does not overflow.
        if (peer.expires - now >= static_cast<int64_t>(check_.warn_days) * 86400) return;
        // The warning stays in the check until svc_check_after_probe() takes it, so several
        // addresses or ports probed before that call yield one warning and one log line.
        if (!check_.warning.empty()) return;  // the first one found is shown
        const char *when = peer.expires <= now ? "expired on" : "expires on";
        check_.warning = "The certificate of server " + text_ + " port " + std::to_string(port_) +
                         " " + when + " " + utc_date(peer.expires) + ".";
        vela_syslog(LOG_WARNING, "%s", check_.warning.c_str());
    }

    svc_check &check_;
    const vela_ptable *table_;
    bool log_;
    int port_ = 0;
    std::string text_;
};

// Always returns false, so that build() can log its reason and give up in one statement.
bool fail(const std::string &reason) {
    vela_syslog(LOG_ERR, "%s", reason.c_str());
    return false;
}

// Checks each property and copies it into check, stopping at the first bad one. On false the check
// is only partly filled, and svc_check_create() deletes it. Probe_path is handled before
// Probe_match because the pattern is refused unless http is already set.
bool build(const svc_check_props *props, svc_check *check) {
    if (!unset(props->Probe_path)) {
        if (props->Probe_path[0] != '/' || has_blank_or_control(props->Probe_path)) {
            return fail(std::string("Property Probe_path must start with \"/\" and hold no blank "
                                    "or control character: ") +
                        props->Probe_path + ".");
        }
        check->http = true;
        check->path = props->Probe_path;
    }
    if (!unset(props->Probe_status)) check->status_text = props->Probe_status;
    std::string why;
    // The list is parsed even when Probe_status is unset, because the default in status_text must
    // also be turned into the statuses that read_answer() compares with.
    if (!apache::parse_status_list(check->status_text.c_str(), &check->statuses, &why)) {
        return fail("Property Probe_status is not a list of status codes and ranges (" + why +
                    "): " + check->status_text + ".");
    }
    if (!unset(props->Probe_match)) {
        if (!check->http) return fail("Property Probe_match needs Probe_path.");
        check->pattern_text = props->Probe_match;
        int rc = regcomp(&check->pattern, props->Probe_match, REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char reason[256];
            regerror(rc, &check->pattern, reason, sizeof reason);
            return fail(
                std::string("Property Probe_match is not an extended regular expression (") +
                reason + "): " + props->Probe_match + ".");
        }
        // Set only after regcomp() has succeeded. The destructor uses this flag to decide on
        // regfree(), which must not be given a pattern that failed to compile.
        check->has_pattern = true;
    }
    if (!unset(props->Probe_host)) {
        if (has_blank_or_control(props->Probe_host)) {
            return fail(
                std::string("Property Probe_host may hold no blank or control character: ") +
                props->Probe_host + ".");
        }
        check->host = props->Probe_host;
    }
    if (!unset(props->Probe_http_version)) {
        std::string version = props->Probe_http_version;
        if (version != "1.1" && version != "1.0") {
            return fail("Property Probe_http_version must be 1.1 or 1.0: " + version + ".");
        }
        check->version = version;
    }
    if (props->Probe_slow_percent < 0 || props->Probe_slow_percent > 100) {
        return fail("Property Probe_slow_percent must be from 0 to 100: " +
                    std::to_string(props->Probe_slow_percent) + ".");
    }
    check->slow_percent = props->Probe_slow_percent;
    if (props->Probe_timeout_ms != 0 &&
        (props->Probe_timeout_ms < 10 || props->Probe_timeout_ms > 3600000)) {
        return fail("Property Probe_timeout_ms must be 0 or from 10 to 3600000: " +
                    std::to_string(props->Probe_timeout_ms) + ".");
    }
    check->timeout_ms = props->Probe_timeout_ms;
    if (props->Probe_interval_ms != 0 &&
        (props->Probe_interval_ms < 100 || props->Probe_interval_ms > 3600000)) {
        return fail("Property Probe_interval_ms must be 0 or from 100 to 3600000: " +
                    std::to_string(props->Probe_interval_ms) + ".");
    }
    check->interval_ms = props->Probe_interval_ms;
    check->again = props->Probe_again_on_partial != 0;

    const orva_str_array *ports = props->Probe_tls_ports;
    unsigned count = ports != nullptr && ports->str_array != nullptr ? ports->array_cnt : 0;
    for (unsigned i = 0; i < count; ++i) {
        const char *text = ports->str_array[i] != nullptr ? ports->str_array[i] : "";
        // "all" is accepted only as the sole entry. Next to port numbers it falls through to the
        // number parser, which finds no digit and rejects it. A null entry was replaced by an
        // empty string and is rejected the same way.
        if (std::strcmp(text, "all") == 0 && count == 1) {
            check->tls_all = true;
            continue;
        }
        int port = 0;
        std::size_t k = 0;
        // The bound on port stops the loop before a long digit string can overflow the int.
        // "655360" stops at 65536 with a digit left over and is refused, and "99999" is refused by
        // the range test. The test of k refuses text that has no leading digit.
        while (text[k] >= '0' && text[k] <= '9' && port <= 65535)
            port = port * 10 + (text[k++] - '0');
        if (k == 0 || text[k] != '\0' || port < 1 || port > 65535) {
            return fail(std::string("Property Probe_tls_ports must be all, or port numbers: ") +
                        text + ".");
        }
        check->tls_ports.push_back(port);
    }
    const bool tls = check->tls_all || !check->tls_ports.empty();
    if (props->Probe_cert_warn_days < 0) {
        return fail("Property Probe_cert_warn_days must not be negative: " +
                    std::to_string(props->Probe_cert_warn_days) + ".");
    }
    if (props->Probe_cert_warn_days > 0 && !tls) {
        return fail("Property Probe_cert_warn_days needs Probe_tls_ports.");
    }
    check->warn_days = props->Probe_cert_warn_days;
    check->verify = props->Probe_tls_verify != 0;
    // The TLS client is made only when some port needs it, so a check without TLS ports does not
    // depend on TLS being available. Probe_tls_verify alone is accepted and has no effect.
    if (tls) {
        check->tls = apache::make_tls_client(check->verify, &why);
        if (check->tls == nullptr) return fail("Cannot set up TLS: " + why + ".");
    }
    return true;
}

// The defaults "1.1" and "200-399" count as unset, so a resource that merely spells them out keeps
// the plain probe. Numbers are compared with 0 rather than tested for being positive, so that a
// negative value still reaches build() and is refused there.
bool any_set(const svc_check_props *p) {
    return !unset(p->Probe_path) || !unset(p->Probe_match) || !unset(p->Probe_host) ||
           (!unset(p->Probe_http_version) && std::strcmp(p->Probe_http_version, "1.1") != 0) ||
           p->Probe_slow_percent != 0 || p->Probe_timeout_ms != 0 ||
           p->Probe_again_on_partial != 0 || p->Probe_interval_ms != 0 ||
           (p->Probe_tls_ports != nullptr && p->Probe_tls_ports->array_cnt > 0) ||
           p->Probe_tls_verify != 0 || p->Probe_cert_warn_days != 0 ||
           (!unset(p->Probe_status) && std::strcmp(p->Probe_status, "200-399") != 0);
}

}  // namespace

svc_check::~svc_check() {
    if (has_pattern) regfree(&pattern);
}

extern "C" void svc_check_props_init(svc_check_props *props) {
    std::memset(props, 0, sizeof *props);
}

extern "C" int svc_check_props_read(int argc, char *argv[], const vela_ptable *table,
                                    svc_check_props *props) {
    svc_check_props_init(props);
    // A resource being created is not in the cluster yet.
    const bool cluster = table == nullptr || table->method_opcode != VELA_OPCODE_CREATE_R;
    // The tables pair each property name with its field, so a new string, integer or boolean
    // property needs just one more row. The type in a row must match the field, as it selects how
    // the argument is parsed.
    struct Text {
        const char *name;
        char **field;
    } texts[] = {
        {"Probe_path", &props->Probe_path},
        {"Probe_status", &props->Probe_status},
        {"Probe_match", &props->Probe_match},
        {"Probe_host", &props->Probe_host},
        {"Probe_http_version", &props->Probe_http_version},
    };
    struct Number {
        const char *name;
        int type;
        int *field;
    } numbers[] = {
        {"Probe_slow_percent", ORVA_PROP_INT, &props->Probe_slow_percent},
        {"Probe_timeout_ms", ORVA_PROP_INT, &props->Probe_timeout_ms},
        {"Probe_again_on_partial", ORVA_PROP_BOOLEAN, &props->Probe_again_on_partial},
        {"Probe_interval_ms", ORVA_PROP_INT, &props->Probe_interval_ms},
        {"Probe_tls_verify", ORVA_PROP_BOOLEAN, &props->Probe_tls_verify},
        {"Probe_cert_warn_days", ORVA_PROP_INT, &props->Probe_cert_warn_days},
    };
    orva_extprop_value *value = nullptr;
    for (const Text &t : texts) {
        Read r = read_prop(argc, argv, cluster, t.name, ORVA_PROP_STRING, &value);
        if (r == Read::kBad) return -1;
        // The field points into the value that was read and is not a copy. That value must stay
        // allocated for as long as props is used; build() makes its own copies.
        if (r == Read::kSet) *t.field = value->val.val_str;
    }
    for (const Number &n : numbers) {
        Read r = read_prop(argc, argv, cluster, n.name, n.type, &value);
        if (r == Read::kBad) return -1;
        if (r == Read::kSet) *n.field = value->val.val_int;
    }
    Read r = read_prop(argc, argv, cluster, "Probe_tls_ports", ORVA_PROP_STRINGARRAY, &value);
    if (r == Read::kBad) return -1;
    if (r == Read::kSet) props->Probe_tls_ports = value->val.val_strarray;
    return 0;
}

extern "C" int svc_check_create(const svc_check_props *props, svc_check **check_out) {
    *check_out = nullptr;
    // A null result is a valid outcome, not an error: the functions that take a check accept null
    // and fall back to the resource's standard properties or the plain probe.
    if (props == nullptr || !any_set(props)) return 0;
    auto *check = new svc_check();
    if (!build(props, check)) {
        // Deleting a half-built check is fine, since its destructor frees the pattern only if it
        // was compiled.
        delete check;
        return -1;
    }
    *check_out = check;
    return 0;
}

extern "C" void svc_check_destroy(svc_check *check) {
    delete check;
}

extern "C" int svc_check_again_on_partial(const svc_check *check) {
    return check != nullptr && check->again ? 1 : 0;
}

extern "C" int svc_check_timeout_ms(const svc_check *check, const vela_ptable *table) {
    // A check may exist without its own time-out, for example with only Probe_path set; 0 then
    // falls back to Probe_timeout, which is in seconds.
    if (check != nullptr && check->timeout_ms > 0) return check->timeout_ms;
    int seconds = table->r_props->extprops->Probe_timeout;
    if (seconds > 3600000) seconds = 3600000;
    return seconds * 1000;
}

extern "C" int svc_check_interval_ms(const svc_check *check, const vela_ptable *table) {
    if (check != nullptr && check->interval_ms > 0) return check->interval_ms;
    int seconds = table->r_props->sysdef->Thorough_probe_interval;
    if (seconds < 1) seconds = 1;
    if (seconds > 3600000) seconds = 3600000;
    return seconds * 1000;
}

extern "C" float svc_probe_address(const vela_ip_entry *ip, int port, const vela_ptable *table,
                                   svc_check *check, int log_errors) {
    // engine_on() is false for a null check, so the dereference on the next line is reached only
    // with a real one.
    if (!engine_on(check)) return apache::probe_plain(ip, port, table, log_errors);
    return CheckProbe(*check, table, log_errors).run(ip, port);
}

extern "C" void svc_check_after_probe(svc_check *check, const vela_ptable *table, int *current) {
    if (check == nullptr || current == nullptr) return;
    // The warning is taken out before the status is looked at, so it is dropped even when the
    // service is not online. That leaves the field empty for note_expiry() to fill during the next
    // probe. The explicit clear() is needed because a moved-from string has no defined content.
    std::string warning = std::move(check->warning);
    check->warning.clear();
    // The reaction writes the status only when *current changes, so what
    // is written here stays shown while the service stays online.
    if (*current != ORVA_STATUS_ONLINE) {
        // Another status has replaced the one written here. Forgetting the shown text makes the
        // same warning appear again once the service is back online.
        check->shown.clear();
        return;
    }
    // An unchanged warning is not written again on each probe. A changed text is, such as when
    // "expires on" turns into "expired on" or a renewed certificate has a new date.
    if (!warning.empty() && warning != check->shown) {
        vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_DEGRADED, "%s",
                                  warning.c_str());
        check->shown = warning;
    } else if (warning.empty() && !check->shown.empty()) {
        vela_syslog_and_setstatus(table->r_name, table->rg_name, ORVA_STATUS_ONLINE,
                                  "Service is online.");
        check->shown.clear();
    }
}

namespace {

// Whether the server configuration at path can be told to serve no TLS at
// all: it is readable, includes no other file and turns SSLEngine on
// nowhere.
bool config_has_no_tls(const std::string &path) {
    // False means "cannot tell" as well as "has TLS": an unreadable file gives false, so
    // svc_validate_check() does not refuse a resource because of it.
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    bool tls = false;
    bool includes = false;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char *p = line;
        while (*p == ' ' || *p == '\t') ++p;
        char word[64];
        char value[64];
        // The widths of 63 leave room for the terminating NUL in the 64-byte buffers. A directive
        // without an argument gives 1, and value is then not set, which is why the SSLEngine test
        // first asks for 2.
        int got = std::sscanf(p, "%63s %63s", word, value);
        if (got < 1 || word[0] == '#') continue;
        // Comparing just seven characters also catches IncludeOptional, in any letter case.
        if (strncasecmp(word, "Include", 7) == 0) includes = true;
        if (got == 2 && strcasecmp(word, "SSLEngine") == 0 && strcasecmp(value, "on") == 0) {
            tls = true;
        }
    }
    std::fclose(file);
    return !tls && !includes;
}

bool port_listed(const vela_ptable *table, int port) {
    const vela_r_sysdef_props *sysdef = table->r_props->sysdef;
    if (sysdef->Port_list == nullptr || sysdef->port_entries == nullptr) return false;
    // port_entries holds the parsed form of Port_list and has no count of its own here, so the
    // length comes from Port_list.
    for (unsigned i = 0; i < sysdef->Port_list->array_cnt; ++i) {
        if (sysdef->port_entries[i].port == port) return true;
    }
    return false;
}

}  // namespace

extern "C" int svc_validate_check(const vela_ptable *table, const svc_check_props *props) {
    svc_check *check = nullptr;
    // Building a check and discarding it applies the same rules as the fault monitor's own setup,
    // including compiling the pattern and setting up TLS. What remains below are the tests that
    // need the resource's other properties.
    if (svc_check_create(props, &check) != 0) return -1;
    if (check == nullptr) return 0;
    int rc = 0;
    // With "all" the list is empty and the loop does nothing, as there is no single port to
    // compare. The first unlisted port ends the loop, but not the function, so that the check is
    // still destroyed below.
    for (int port : check->tls_ports) {
        if (!port_listed(table, port)) {
            vela_syslog(LOG_ERR, "Property Probe_tls_ports lists port %d, which %s does not hold.",
                        port, "Port_list");
            rc = -1;
            break;
        }
    }
    const orva_str_array *confdirs = table->r_props->extprops->Confdir_list;
    if (rc == 0 && (check->tls_all || !check->tls_ports.empty()) && confdirs != nullptr &&
        confdirs->array_cnt > 0 && confdirs->str_array[0] != nullptr) {
        // Only the first directory of Confdir_list is looked at. The resource is refused only when
        // its httpd.conf plainly rules TLS out; a missing file or one with includes passes.
        std::string conf = std::string(confdirs->str_array[0]) + "/httpd.conf";
        if (config_has_no_tls(conf)) {
            vela_syslog(LOG_ERR,
                        "Property Probe_tls_ports asks for TLS, but %s turns SSLEngine on "
                        "nowhere.",
                        conf.c_str());
            rc = -1;
        }
    }
    svc_check_destroy(check);
    return rc;
}

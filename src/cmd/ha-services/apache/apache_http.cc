// The HTTP side of the health check: the accepted-status list, the request,
// the reading of an answer, and the plain TCP stream.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "apache_check_internal.h"
#include "vela_internal.h"

namespace apache {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a status code at text[*pos]: three digits, 100 to 599.
bool read_code(const char *text, std::size_t *pos, int *code) {
    std::size_t i = *pos;
    int value = 0;
    int digits = 0;
    while (text[i] >= '0' && text[i] <= '9') {
        // A fourth digit fails at once, so "2000" is not read as 200 followed by a stray 0. *pos
        // and *code change only on success, which leaves the caller's error text starting at the
        // bad code.
        if (++digits > 3) return false;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (digits != 3 || value < 100 || value > 599) return false;
    *code = value;
    *pos = i;
    return true;
}

}  // namespace

// Reads codes and ranges separated by commas, with blanks allowed around each part: "200-299, 404"
// gives {200, 299} and {404, 404}. Null counts as empty text, and that fails because at least one
// code is required. On failure *ranges can still hold the entries read before the bad one.
bool parse_status_list(const char *text, std::vector<StatusRange> *ranges, std::string *why) {
    ranges->clear();
    if (text == nullptr) text = "";
    std::size_t i = 0;
    for (;;) {
        while (is_blank(text[i])) ++i;
        StatusRange range{};
        if (!read_code(text, &i, &range.low)) {
            *why = "expected a status code from 100 to 599 at \"" + std::string(text + i) + "\"";
            return false;
        }
        range.high = range.low;
        while (is_blank(text[i])) ++i;
        if (text[i] == '-') {
            ++i;
            while (is_blank(text[i])) ++i;
            if (!read_code(text, &i, &range.high)) {
                *why =
                    "expected a status code from 100 to 599 at \"" + std::string(text + i) + "\"";
                return false;
            }
            if (range.high < range.low) {
                *why = "range " + std::to_string(range.low) + "-" + std::to_string(range.high) +
                       " ends before it starts";
                return false;
            }
            while (is_blank(text[i])) ++i;
        }
        ranges->push_back(range);
        if (text[i] == '\0') return true;
        if (text[i] != ',') {
            *why = "unexpected \"" + std::string(text + i) + "\"";
            return false;
        }
        // The next turn must find a code, so a trailing comma, as in "200,", is an error.
        ++i;
    }
}

// Both ends of a range count, and an empty list accepts no status.
bool status_accepted(const std::vector<StatusRange> &ranges, int status) {
    for (const StatusRange &r : ranges) {
        if (status >= r.low && status <= r.high) return true;
    }
    return false;
}

std::string http_request(const std::string &path, const std::string &host,
                         const std::string &version) {
    std::string request = "GET " + path + " HTTP/" + version + "\r\n";
    request += "Host: " + host + "\r\n";
    // Asks the server to close after answering, so a body with neither a length nor chunks has a
    // visible end.
    request += "Connection: close\r\n\r\n";
    return request;
}

// ---------------------------------------------------------------------------
// The answer.

bool HttpAnswer::finish(std::string error) {
    // Returns true so that callers can pass it straight on as "no more bytes are needed". The
    // first error recorded is kept.
    done_ = true;
    if (error_.empty()) error_ = std::move(error);
    return true;
}

// Returns true only when the answer is already over because its first line is bad; false means
// status_ is set and reading goes on. Since read_code accepts nothing below 100, a status_ of 0
// means no status has been read yet.
bool HttpAnswer::parse_head() {
    // The status line: "HTTP/1.x NNN reason".
    std::size_t line_end = head_.find('\n');
    std::string line = head_.substr(0, line_end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, so 12 characters are
    // the least that can hold a code.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || line[8] != ' ') {
        return finish("no HTTP status line");
    }
    std::size_t pos = 9;
    int code = 0;
    if (!read_code(line.c_str(), &pos, &code) || (pos < line.size() && line[pos] != ' ')) {
        return finish("no HTTP status line");
    }
    status_ = code;
    return false;
}

// Takes the next bytes as they arrive, cut anywhere, and returns true once the answer is complete
// or has failed; later bytes are then ignored. Head bytes gather in head_ until the empty line,
// after which everything goes to take_body.
bool HttpAnswer::feed(const char *data, std::size_t size) {
    if (done_) return true;
    if (in_body_) return take_body(data, size);

    head_.append(data, size);
    if (status_ == 0 && head_.find('\n') != std::string::npos) {
        if (parse_head()) return true;
        // When only the status matters, the first line is enough and the remaining headers are not
        // waited for.
        if (!want_body_) return finish();
    }
    // The head ends at its first empty line (lines end in LF, with or
    // without CR), wherever the bytes were cut on their way; so does the
    // limit on its length.
    std::size_t end = std::string::npos;
    std::size_t skip = 0;
    for (std::size_t lf = head_.find('\n'); lf != std::string::npos;
         lf = head_.find('\n', lf + 1)) {
        // In "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" the LF at index 22 is followed by CR LF, so end
        // is 22, skip is 3 and the body starts at 25.
        if (lf + 1 < head_.size() && head_[lf + 1] == '\n') {
            end = lf;
            skip = 2;
        } else if (lf + 2 < head_.size() && head_[lf + 1] == '\r' && head_[lf + 2] == '\n') {
            end = lf;
            skip = 3;
        } else {
            continue;
        }
        break;
    }
    // Not ended yet: the empty line's first LF can still be among the last
    // two bytes received.
    if (end == std::string::npos ? head_.size() > kHeaderLimit + 2 : end > kHeaderLimit) {
        return finish("answer headers longer than the limit");
    }
    if (end == std::string::npos) return false;
    if (status_ == 0) return finish("no HTTP status line");

    // The fields that say where the body ends.
    std::size_t pos = head_.find('\n');
    // Each turn takes the text between two LFs. Starting from the first LF passes over the status
    // line, and stopping at end leaves out the empty line.
    while (pos != std::string::npos && pos < end) {
        std::size_t next = head_.find('\n', pos + 1);
        std::string field =
            head_.substr(pos + 1, (next == std::string::npos ? end : next) - pos - 1);
        if (!field.empty() && field.back() == '\r') field.pop_back();
        std::size_t colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            std::string value = field.substr(colon + 1);
            while (!value.empty() && is_blank(value.front())) value.erase(0, 1);
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                char *stop = nullptr;
                // strtoull reports overflow through errno, which it does not clear on success. A
                // length that overflows or has no digits is ignored; of several usable ones the
                // last counts.
                errno = 0;
                unsigned long long n = std::strtoull(value.c_str(), &stop, 10);
                if (errno == 0 && stop != value.c_str()) {
                    have_length_ = true;
                    length_left_ = n;
                }
            } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 &&
                       strcasestr(value.c_str(), "chunked") != nullptr) {
                chunked_ = true;
            }
        }
        pos = next;
    }
    in_body_ = true;
    std::size_t body_start = end + skip;
    // Body bytes can arrive in the same read as the end of the head. They are copied before head_
    // is cut back to the headers, or they would be lost.
    std::string rest = head_.substr(body_start);
    head_.resize(body_start);
    if (!want_body_) return finish();
    // Chunked framing overrides a length. Otherwise a "Content-Length: 0" beside it would finish
    // the answer before its first chunk.
    if (chunked_) have_length_ = false;
    // No further byte need arrive for an empty body, so waiting for take_body to notice the end
    // could last until the deadline.
    if (have_length_ && length_left_ == 0) return finish();
    return rest.empty() ? false : take_body(rest.data(), rest.size());
}

bool HttpAnswer::take_body(const char *data, std::size_t size) {
    if (chunked_) return take_chunks(data, size);
    // Bytes beyond the announced length are dropped.
    if (have_length_ && size > length_left_) size = static_cast<std::size_t>(length_left_);
    // body_ never grows past body_limit_, so this cannot wrap below zero. Reaching the limit
    // finishes the answer without an error, with the body cut short.
    std::size_t room = body_limit_ - body_.size();
    body_.append(data, size < room ? size : room);
    if (have_length_) {
        length_left_ -= size;
        if (length_left_ == 0) return finish();
    }
    if (body_.size() >= body_limit_) return finish();
    return false;
}

// All progress lives in chunk_left_, chunk_line_ and chunk_data_end_, so a chunk may be split
// between calls at any byte. For "5\r\nhello\r\n0\r\n" the line "5" sets chunk_left_ to 5, "hello"
// is stored, the empty line closes the chunk, and the size 0 finishes.
bool HttpAnswer::take_chunks(const char *data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (chunk_left_ > 0) {
            std::size_t n = size - i;
            if (n > chunk_left_) n = static_cast<std::size_t>(chunk_left_);
            std::size_t room = body_limit_ - body_.size();
            body_.append(data + i, n < room ? n : room);
            chunk_left_ -= n;
            i += n;
            if (body_.size() >= body_limit_) return finish();
            if (chunk_left_ == 0) chunk_data_end_ = true;
            continue;
        }
        // A size line (or the CRLF that ends a chunk's data).
        char c = data[i++];
        if (c != '\n') {
            // Keeps a server that sends no LF from growing this line without bound.
            if (chunk_line_.size() > 256) return finish("a chunk size line longer than the limit");
            chunk_line_ += c;
            continue;
        }
        std::string line = chunk_line_;
        chunk_line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (chunk_data_end_) {
            chunk_data_end_ = false;
            if (line.empty()) continue;
            // With a size of 3, "hello" leaves "lo" where the empty line belongs.
            return finish("a chunk longer than its size");
        }
        char *stop = nullptr;
        errno = 0;
        // Parsing stops at the first character that is not a hex digit, so an extension is passed
        // over: "1a;x=y" gives 26.
        unsigned long long n = std::strtoull(line.c_str(), &stop, 16);
        if (errno != 0 || stop == line.c_str()) return finish("a bad chunk size");
        if (n == 0) return finish();
        chunk_left_ = n;
    }
    return false;
}

// For use when no more bytes will come. Inside the body this is a normal end, since an answer
// without a length or chunks is ended by closing the connection.
void HttpAnswer::end() {
    if (done_) return;
    if (status_ == 0) {
        finish("no HTTP status line");
    } else if (!in_body_ && want_body_) {
        finish("the answer ended inside its headers");
    } else {
        finish();
    }
}

// ---------------------------------------------------------------------------
// Streams.

int wait_fd(int fd, short events, int64_t deadline_ms) {
    // Returns 1 when the descriptor is ready, 0 at the deadline and -1 with errno set. The
    // deadline is a point in time, and the time left is worked out anew each turn, so interrupted
    // waits do not extend it.
    for (;;) {
        int64_t left = deadline_ms - vela::env()->now_millis();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        // Capping a wait at a minute keeps the value within an int; the loop goes on if time is
        // left.
        int n = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > 0) return 1;
    }
}

namespace {

// The descriptor must be non-blocking, because transfer tries the call before it waits and a
// blocking call would ignore the deadline. This class does not close it.
class PlainStream : public Stream {
  public:
    explicit PlainStream(int fd) : fd_(fd) {}

    long send(const char *data, std::size_t size, int64_t deadline_ms) override {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the process. Fewer bytes than size may be sent, so the caller has to
        // check the count.
        return transfer([&] { return ::send(fd_, data, size, MSG_NOSIGNAL); }, POLLOUT,
                        deadline_ms);
    }

    long receive(char *data, std::size_t size, int64_t deadline_ms) override {
        return transfer([&] { return ::recv(fd_, data, size, 0); }, POLLIN, deadline_ms);
    }

    std::string error() const override { return error_; }

  private:
    // Retries io (one send or recv on the socket) until it moves bytes or
    // sees the end, waiting for events between tries: its count, -1 on an
    // error, -2 when the deadline passes first.
    template <typename Io>
    long transfer(Io io, short events, int64_t deadline_ms) {
        for (;;) {
            ssize_t n = io();
            // Zero from a receive means the peer closed its side.
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return failed();
            int ready = wait_fd(fd_, events, deadline_ms);
            if (ready == 0) return -2;
            if (ready < 0) return failed();
        }
    }

    // Must run before anything else can change errno, which still holds the reason from the failed
    // call or from poll.
    long failed() {
        error_ = std::strerror(errno);
        return -1;
    }

    int fd_;
    std::string error_;
};

}  // namespace

std::unique_ptr<Stream> plain_stream(int fd) {
    return std::make_unique<PlainStream>(fd);
}

}  // namespace apache

// The fault monitor's side of its socket with many hostile peers at once:
// the input is a script of peers connecting, sending bytes in pieces,
// hanging up, time passing, and the monitor taking and answering messages.
// Every message handed out is bytes one peer sent (at most 1023, ended by a
// NUL), handed once, and its answer reaches that peer alone.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "vela.h"
#include "vela_internal.h"

namespace {

// The monitor's clock, moved on by the script.
class ScriptClock : public vela::Env {
  public:
    int64_t now_millis() override { return millis; }
    int64_t now_seconds() override { return 1'700'000'000 + millis / 1000; }
    int64_t millis = 0;
};

struct Client {
    int fd = -1;
    std::string sent;
    bool open = true;
};

std::string path;
const std::string kEvent = "failed fuzz-rg,fuzz-rs,0.svc";
ScriptClock *script_clock = nullptr;

int connect_client() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vela_fuzz::quiet_log();
    path = "/tmp/.fuzz-listener-" + std::to_string(getpid()) + ".sock";
    script_clock = new ScriptClock;
    vela::set_env(script_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    script_clock->millis = 0;
    vela_fm_listener *listener =
        vela_fm_listen(path.c_str(), in.ConsumeBool() ? kEvent.c_str() : nullptr);
    VELA_FUZZ_CHECK(listener != nullptr);
    std::vector<Client> clients;

    for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
        Client *c = clients.empty()
                        ? nullptr
                        : &clients[in.ConsumeIntegralInRange<size_t>(0, clients.size() - 1)];
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
                if (clients.size() < 80) clients.push_back({connect_client(), "", true});
                break;
            case 1:
                if (c != nullptr && c->open && c->fd >= 0) {
                    std::string piece = in.ConsumeRandomLengthString(1100);
                    ssize_t n =
                        send(c->fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) c->sent.append(piece, 0, static_cast<size_t>(n));
                }
                break;
            case 2:
                if (c != nullptr && c->fd >= 0) shutdown(c->fd, SHUT_WR);
                break;
            case 3:
                if (c != nullptr && c->open && c->fd >= 0) {
                    close(c->fd);
                    c->open = false;
                }
                break;
            case 4:
                script_clock->millis += in.ConsumeIntegralInRange(0, 3000);
                break;
            case 5: {
                vela_fm_message message{};
                int rc = vela_fm_next(listener, 0, &message);
                VELA_FUZZ_CHECK(rc == 0 || rc == 1);
                if (rc == 0) break;
                VELA_FUZZ_CHECK(message.length >= 1 && message.length <= 1023);
                VELA_FUZZ_CHECK(message.text[message.length] == '\0');
                std::string text(message.text, static_cast<size_t>(message.length));
                bool from_someone = false;
                for (const Client &k : clients)
                    from_someone |= k.sent.compare(0, text.size(), text) == 0;
                VELA_FUZZ_CHECK(from_someone);
                int reply = in.ConsumeIntegralInRange(-5, 5);
                (void)vela_fm_answer(listener, message.connection, reply);
                // The answer went to one peer, one that sent this text.  A
                // peer that the monitor closed for time or for room was told
                // 0 first (and then hung up on); nobody gets anything else.
                std::string expected = std::to_string(reply) + std::string(1, '\0');
                const std::string told_zero("0", 2);
                int receivers = 0;
                for (Client &k : clients) {
                    if (!k.open || k.fd < 0) continue;
                    char buffer[64];
                    ssize_t n = recv(k.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0) continue;
                    std::string got(buffer, static_cast<size_t>(n));
                    VELA_FUZZ_CHECK(got == expected || got == told_zero);
                    if (got == expected && k.sent.compare(0, text.size(), text) == 0) {
                        ++receivers;
                    } else {
                        VELA_FUZZ_CHECK(got == told_zero);
                        VELA_FUZZ_CHECK(recv(k.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0);
                    }
                    close(k.fd);
                    k.open = false;
                }
                // Several peers told 0 may match an answer of 0; any other
                // answer reaches one peer at most.
                VELA_FUZZ_CHECK(reply == 0 || receivers <= 1);
                break;
            }
        }
    }
    for (Client &k : clients)
        if (k.open && k.fd >= 0) close(k.fd);
    vela_fm_unlisten(listener);
    return 0;
}

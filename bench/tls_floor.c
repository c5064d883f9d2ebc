/* The floor of the fault monitor's memory with HTTPS checks: a plain C
 * program that does the least the monitor must, with the same shared
 * libraries (SQLite and OpenSSL) and nothing of the agent's own.  It reads
 * one resource's properties from a store once, makes one TLS handshake with
 * a server and sends GET / over it, then prints its peak resident memory
 * (VmHWM, KiB) on standard output.
 *
 *   tls_floor STORE RESOURCE ADDRESS PORT
 *
 * Exit codes: 0 done, 1 the store could not be read, 2 no TLS exchange with
 * the server, 3 usage. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_store(const char *path, const char *resource) {
    sqlite3 *db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
        fprintf(stderr, "tls_floor: %s: %s\n", path, sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt *query = NULL;
    int rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT name, value FROM resource_props WHERE resource = ?", -1,
                           &query, NULL) == SQLITE_OK &&
        sqlite3_bind_text(query, 1, resource, -1, SQLITE_STATIC) == SQLITE_OK) {
        rows = 0;
        while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    }
    if (rows < 0) fprintf(stderr, "tls_floor: %s: %s\n", path, sqlite3_errmsg(db));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
}

static int exchange(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    if (fd < 0 || inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
        connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
        perror("tls_floor: connect");
        if (fd >= 0) close(fd);
        return -1;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, NULL);
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = context != NULL ? SSL_new(context) : NULL;
    int ok = -1;
    char answer[64];
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (ssl != NULL && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request, (int)sizeof request - 1) > 0 &&
        SSL_read(ssl, answer, (int)sizeof answer) > 0) {
        ok = 0;
        SSL_shutdown(ssl);
    } else {
        fprintf(stderr, "tls_floor: no TLS exchange with %s:%d\n", address, port);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(fd);
    return ok;
}

static long peak_kib(void) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    if (status != NULL) fclose(status);
    return kib;
}

int main(int argc, char **argv) {
    if (argc != 5 || atoi(argv[4]) <= 0) {
        fprintf(stderr, "usage: tls_floor STORE RESOURCE ADDRESS PORT\n");
        return 3;
    }
    if (read_store(argv[1], argv[2]) < 0) return 1;
    if (exchange(argv[3], atoi(argv[4])) != 0) return 2;
    printf("%ld\n", peak_kib());
    return 0;
}

/* Compiled as C: the address records of both families serve C callers. */
#include <stdio.h>
#include <string.h>

#include "vela.h"

/* Turns a bracketed IPv6 and a plain IPv4 loopback address into entries and back into text,
   counting at most one failure per family. The exit status is 0 only when both pass. */
int main(void) {
    vela_ip_entry six;
    vela_ip_entry four;
    char text[64];
    int failures = 0;

    memset(&six, 0, sizeof six);
    if (vela_host_to_ip_entry("[::1]", &six) != 0 || six.family == 0 || six.addr6[15] != 1 ||
        vela_ip_entry_text(&six, text, (int)sizeof text) != 0 || strcmp(text, "::1") != 0) {
        fprintf(stderr, "IPv6 entry from C failed\n");
        failures++;
    }
    memset(&four, 0, sizeof four);
    /* The comparison needs the IPv6 entry filled above; different families must compare as
       unequal. */
    if (vela_host_to_ip_entry("127.0.0.1", &four) != 0 || vela_ip_entry_equal(&four, &six) != 0 ||
        vela_ip_entry_text(&four, text, (int)sizeof text) != 0 || strcmp(text, "127.0.0.1") != 0) {
        fprintf(stderr, "IPv4 entry from C failed\n");
        failures++;
    }
    printf("%d passed, %d failed\n", 2 - failures, failures);
    return failures == 0 ? 0 : 1;
}

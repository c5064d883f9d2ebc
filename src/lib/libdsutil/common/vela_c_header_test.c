/* Compiled as C: the toolkit's public header serves agents written in C. */
#include <stdio.h>
#include <string.h>

#include "vela.h"

/* Calls four parts of the library from C, namely tag forming, tag parsing, socket naming and
   closing a probe history, and compares each answer with a literal. The checks are independent:
   each adds at most one failure, so passes are 4 minus failures, and the exit status is 0 only
   without a failure. */
int main(void) {
    vela_ptable table;
    vela_probe_summary *summary = NULL;
    char tag[1024];
    char *group = NULL;
    char *resource = NULL;
    int failures = 0;

    memset(&table, 0, sizeof table);
    table.rg_name = "web-rg";
    table.r_name = "web-rs";
    if (vela_pmf_get_tag_name(VELA_PMF_MONITOR, &table, 0, (int)sizeof tag, tag) != 0 ||
        strcmp(tag, "web-rg,web-rs,0.mon") != 0) {
        fprintf(stderr, "tag from C: %s\n", tag);
        failures++;
    }
    if (vela_pmf_parse_tag("web-rg,web-rs,0.svc", &group, &resource) != 0 ||
        strcmp(group, "web-rg") != 0 || strcmp(resource, "web-rs") != 0) {
        fprintf(stderr, "parse from C failed\n");
        failures++;
    }
    if (strcmp(vela_fm_sockname("web-rg", "web-rs"), "/tmp/.web-rg_web-rs.sock") != 0) {
        fprintf(stderr, "sockname from C failed\n");
        failures++;
    }
    /* An already null history must close with 0 and stay null. */
    if (vela_fm_close(&summary) != 0 || summary != NULL) {
        fprintf(stderr, "fm_close from C failed\n");
        failures++;
    }
    printf("%d passed, %d failed\n", 4 - failures, failures);
    return failures == 0 ? 0 : 1;
}

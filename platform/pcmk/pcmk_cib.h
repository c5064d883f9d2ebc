// The connection to the local CIB manager, kept open for the process.
#ifndef PCMK_CIB_H
#define PCMK_CIB_H

#include <libxml/tree.h>

namespace vela_pcmk {

// The whole CIB as the local node holds it (configuration and status), or
// null when no cluster answers.  The caller frees it with release_cib().
xmlNode *query_cib();
void release_cib(xmlNode *cib);

// The CIB's version counters (admin_epoch, epoch, num_updates) as
// "A.E.N", with one query that leaves out every child: a cheap test of
// whether the copy a caller holds is still current.  Empty on failure.
const char *cib_version(char *buf, unsigned size);

}  // namespace vela_pcmk

#endif  // PCMK_CIB_H

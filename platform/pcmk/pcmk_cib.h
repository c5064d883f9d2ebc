// The connection to the local CIB manager, kept open for the process.
#ifndef PCMK_CIB_H
#define PCMK_CIB_H

#include <libxml/tree.h>

#include <functional>
#include <string>
#include <vector>

namespace vela_pcmk {

// Whether the last call reached the CIB: no CIB manager runs here at all
// (no cluster on this node), or one runs and the query failed.
enum class CibReach { Ok, Absent, Failed };

// The whole CIB as the local node holds it (configuration and status), or
// null (see reach).  The caller frees it with release_cib().
xmlNode *query_cib(CibReach *reach);
void release_cib(xmlNode *cib);

// Runs a cluster tool (args[0], a path) without a shell, its output to
// /dev/null; its exit status, or -1 when it did not run or exit.
int run_tool(const std::vector<std::string> &args);

// Sets a transient node attribute of the local node through the attribute
// manager's IPC (on a kept connection; attrd_updater when that fails), from
// a thread of its own: the call returns at once; updates go out 100 ms
// later (those of one attribute meanwhile as one, with the latest value),
// in order, and at once when flushed; the process waits for them at its
// exit.  A failure is logged there.
void set_node_attribute(const char *name, const char *value);

// Runs a cluster tool as run_tool() does, from the thread that sends the
// node attributes (after the updates queued with it), and hands its exit
// status to done there: for work a caller must not wait for.  The process
// waits for it at its exit, as for the updates.
struct ToolJob {
    std::vector<std::string> args;
    std::function<void(int)> done;
};
void run_tool_later(std::vector<std::string> args, std::function<void(int)> done);

// Waits up to bound_ms for every update set and every tool queued so far to
// be done; true when none is left.
bool flush_node_attributes(int bound_ms);

// For tests: while held, queued updates and tools wait (a flush meanwhile
// waits out its bound); released, they go out as usual.
void hold_background(bool on);

// Drops the kept connection: the next call connects afresh (a file-backed
// CIB, CIB_file=PATH as Pacemaker's tools take it, is then read again).
void cib_reconnect();

// The CIB's version counters (admin_epoch, epoch, num_updates) as
// "A.E.N", with one query that leaves out every child: a cheap test of
// whether the copy a caller holds is still current.  Empty on failure
// (see reach).
const char *cib_version(char *buf, unsigned size, CibReach *reach);

}  // namespace vela_pcmk

#endif  // PCMK_CIB_H

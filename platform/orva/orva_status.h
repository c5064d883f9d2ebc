// The status view as text (`orva status`) and as JSON (`orva status --json`).
#ifndef ORVA_STATUS_H
#define ORVA_STATUS_H

#include <string>

#include "orva_view.h"

namespace orva::view {

// One screen: nodes, groups with their state on each node, each resource's
// state, status and message per node, its server and fault monitor, its
// failures within the retry window and its last event; injected test
// faults only when there are any.
std::string status_text(const StatusView &view);
// The same as one JSON object.
std::string status_json(const StatusView &view);

// "running", "stopped", "unknown", or "-" when the type runs no such program.
std::string tag_word(const std::optional<TagView> &tag);

}  // namespace orva::view

#endif  // ORVA_STATUS_H

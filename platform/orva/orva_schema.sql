-- The cluster store.  Names of properties compare without regard to case;
-- names of objects exactly.  String arrays are kept as their elements
-- joined by newlines; "no value" is NULL.
CREATE TABLE meta(
    key TEXT PRIMARY KEY,
    value TEXT
);
-- Every configuration change takes the next value of this counter as the
-- generation of the object it changes.
CREATE TABLE counter(
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL
);
CREATE TABLE nodes(
    name TEXT PRIMARY KEY COLLATE NOCASE,
    id INTEGER NOT NULL UNIQUE CHECK (id >= 1),
    member INTEGER NOT NULL
);
CREATE TABLE types(
    name TEXT PRIMARY KEY,
    generation INTEGER NOT NULL
);
-- The type's own properties (methods, RT_basedir, ...).  kind: 0 string,
-- 1 int, 2 boolean, 4 string array, 5 enumeration held as its number.
CREATE TABLE type_props(
    type TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    kind INTEGER NOT NULL,
    value TEXT,
    PRIMARY KEY (type, name)
) WITHOUT ROWID;
-- The resource properties a type declares.  scope: 0 system-defined,
-- 1 extension.  kind as above, 3 enumeration held as its text.
CREATE TABLE type_params(
    type TEXT NOT NULL,
    scope INTEGER NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    kind INTEGER NOT NULL,
    has_default INTEGER NOT NULL,
    default_value TEXT,
    minimum INTEGER,
    maximum INTEGER,
    choices TEXT,
    position INTEGER NOT NULL,
    PRIMARY KEY (type, name)
) WITHOUT ROWID;
CREATE TABLE groups(
    name TEXT PRIMARY KEY,
    generation INTEGER NOT NULL
);
CREATE TABLE group_props(
    grp TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    kind INTEGER NOT NULL,
    value TEXT,
    PRIMARY KEY (grp, name)
) WITHOUT ROWID;
CREATE TABLE resources(
    name TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    grp TEXT NOT NULL,
    generation INTEGER NOT NULL
);
CREATE INDEX resources_by_group ON resources(grp);
CREATE TABLE resource_props(
    resource TEXT NOT NULL,
    scope INTEGER NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    kind INTEGER NOT NULL,
    value TEXT,
    PRIMARY KEY (resource, scope, name)
) WITHOUT ROWID;
-- Per-node state and status of a resource; a missing row means offline,
-- with status OFFLINE and no message.
CREATE TABLE resource_nodes(
    resource TEXT NOT NULL,
    node TEXT NOT NULL COLLATE NOCASE,
    state INTEGER NOT NULL DEFAULT 1,
    status INTEGER NOT NULL DEFAULT 1,
    status_msg TEXT,
    status_time INTEGER,
    PRIMARY KEY (resource, node)
) WITHOUT ROWID;
-- Per-node state of a group; a missing row means offline.
CREATE TABLE group_nodes(
    grp TEXT NOT NULL,
    node TEXT NOT NULL COLLATE NOCASE,
    state INTEGER NOT NULL,
    PRIMARY KEY (grp, node)
) WITHOUT ROWID;
-- Injected answers: the next `remaining` calls of tag on object ('*': any
-- object) answer code; remaining -1 never runs out.
CREATE TABLE faults(
    object TEXT NOT NULL,
    tag TEXT NOT NULL COLLATE NOCASE,
    code INTEGER NOT NULL,
    remaining INTEGER NOT NULL,
    PRIMARY KEY (object, tag)
);
CREATE TABLE control_log(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time INTEGER NOT NULL,
    request TEXT NOT NULL,
    grp TEXT,
    resource TEXT,
    answer INTEGER NOT NULL
);
-- What happened, oldest first: status changes the agent made, requests it
-- sent with their answers, the manager's method runs and state changes.
-- kind names the sort ("status", "request", "method", "state"); text is
-- what an operator reads.  Only the newest kEventsKept rows are kept.
CREATE TABLE events(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    grp TEXT,
    resource TEXT,
    node TEXT,
    text TEXT NOT NULL,
    duration_ms INTEGER,
    result INTEGER
);
CREATE INDEX events_by_resource ON events(resource, id);
-- Work for the resource group managers, one queue per node, oldest first.
-- kind: online, offline, switch, giveover, restart, enable, disable,
-- monitor, unmonitor, update.  target: the node a switch or giveover moves
-- the group to.  state: 0 queued, 1 running, 2 done; result 0 when it
-- succeeded, else the admin command's exit code, with message saying why.
-- next_id: the request that carries it on (the online on the target node).
CREATE TABLE requests(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_ms INTEGER NOT NULL,
    node TEXT NOT NULL COLLATE NOCASE,
    kind TEXT NOT NULL,
    grp TEXT,
    resource TEXT,
    target TEXT,
    origin TEXT NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    result INTEGER,
    message TEXT,
    next_id INTEGER
);
CREATE INDEX requests_by_node ON requests(node, state, id);
-- The process-monitor tags a manager found for a resource it started on a
-- node: a manager started again restarts a resource whose tag is gone.
CREATE TABLE resource_tags(
    resource TEXT NOT NULL,
    node TEXT NOT NULL COLLATE NOCASE,
    tag TEXT NOT NULL,
    PRIMARY KEY (resource, node, tag)
) WITHOUT ROWID;
-- The method runs a manager has under way on its node: the timed runner's
-- pid with its start time (clock ticks after boot) and the boot's id, so
-- that a manager started after a crash tells a run of its predecessor that
-- still goes on from a process that took the pid since.  A row goes when
-- its run ends.
CREATE TABLE method_runs(
    node TEXT NOT NULL COLLATE NOCASE,
    pid INTEGER NOT NULL,
    start_ticks INTEGER NOT NULL,
    boot_id TEXT NOT NULL,
    resource TEXT NOT NULL,
    method TEXT NOT NULL,
    started_ms INTEGER NOT NULL,
    timeout INTEGER NOT NULL,
    PRIMARY KEY (node, pid)
);

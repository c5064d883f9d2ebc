// The store; not written yet.

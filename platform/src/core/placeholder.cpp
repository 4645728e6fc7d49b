// Replaced by the core area's sources.

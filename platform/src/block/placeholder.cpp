// Replaced by the block area's sources.

// Replaced by the io area's sources.

// Unit mrf: filled in by its own change.

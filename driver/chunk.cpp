// Unit chunk: filled in by its own change.

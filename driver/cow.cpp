// Unit cow: filled in by its own change.

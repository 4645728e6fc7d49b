// Unit kfc: filled in by its own change.

// An empty subsystem.
